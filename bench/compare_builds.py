"""Two builds of _kestrix_ext side by side in one process: each call pattern
runs with one build, then the other, in alternating rounds, and the figure
is the median over rounds of the ratio of the two times of a round.

    python bench/compare_builds.py A.so B.so

The builds are loaded from their files under the module's own name, so
either may be any revision or variant of the module."""
from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import statistics
import threading
import time

import numpy as np


def load(path: str):
    loader = importlib.machinery.ExtensionFileLoader("_kestrix_ext", path)
    spec = importlib.util.spec_from_file_location("_kestrix_ext", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def pairs(dtype, size, labels=10, seed=1):
    rng = np.random.default_rng(seed)
    actual = rng.integers(0, labels, size).astype(dtype)
    pred = np.where(rng.random(size) < 0.7, actual, rng.integers(0, labels, size).astype(dtype))
    return actual, pred


def patterns():
    """(name, make) where make(module) gives a function of no arguments that
    runs one batch of calls."""
    out = []
    labels = np.arange(10, dtype=np.int64)
    for size in (10**5, 140_000, 200_000, 250_000, 3 * 10**5, 10**6, 2 * 10**6, 4 * 10**6):
        a, p = pairs(np.int64, size)
        mib = a.nbytes / 2**20
        out.append((f"_confusion_matrix int64 n={size:,} ({mib:.2f} MiB copies)",
                    lambda m, a=a, p=p: lambda: m._confusion_matrix(a, p, labels)))
        b, q = a % 2, p % 2
        out.append((f"_binary_f1_score_reqs int64 n={size:,}",
                    lambda m, b=b, q=q: lambda: m._binary_f1_score_reqs(b, q)))
    a, p = pairs(np.int64, 10**6)
    many = np.arange(1000, dtype=np.int64)
    wide_a, wide_p = pairs(np.int64, 10**6, labels=1000)
    out.append(("_confusion_matrix int64 n=1e6, 1000 labels (8 MiB table)",
                lambda m: lambda: m._confusion_matrix(wide_a, wide_p, many)))
    out.append(("_unique int64 n=1e6", lambda m: lambda: m._unique(a)))
    small_a, small_p = pairs(np.int64, 10**5)
    out.append(("n=1e6 and n=1e5 in turn",
                lambda m: lambda: (m._confusion_matrix(a, p, labels), m._confusion_matrix(small_a, small_p, labels))))
    big_a, big_p = pairs(np.int64, 4 * 10**6)
    out.append(("n=1e6 and n=4e6 in turn",
                lambda m: lambda: (m._confusion_matrix(a, p, labels), m._confusion_matrix(big_a, big_p, labels))))

    def on_thread(m):
        def run():
            worker = threading.Thread(target=lambda: [m._confusion_matrix(a, p, labels) for _ in range(5)])
            worker.start()
            worker.join()
        return run
    out.append(("n=1e6, five calls on a new thread", on_thread))
    return out


def time_batch(run, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - start) / calls


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=20)
    args = parser.parse_args()
    builds = [load(args.first), load(args.second)]
    print(f"first: {args.first}\nsecond: {args.second}")
    for name, make in patterns():
        runs = [make(m) for m in builds]
        for run in runs:
            run()
        ratios, firsts = [], []
        for r in range(args.rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            times = {}
            for k in order:
                times[k] = time_batch(runs[k], args.calls)
            ratios.append(times[0] / times[1])
            firsts.append(times[0])
        print(f"{name:58s} first {statistics.median(firsts) * 1e3:8.3f} ms/batch  "
              f"first ÷ second {statistics.median(ratios):.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
