"""Two builds of _kestrix_ext side by side in one process: each call pattern
runs with one build, then the other, in alternating rounds, and the figure
is the median over rounds of the ratio of the two times of a round.

    python bench/compare_builds.py A.so B.so [--only TEXT]

The builds are loaded from their files under the module's own name, so
either may be any revision or variant of the module. Where memory comes
from decides much of a call's time at these sizes, and the C allocator's
choices depend on what the process has freed before, so besides loops of
calls the patterns include calls between NumPy work of other sizes, calls
from two threads at once, and the first calls and a loop of calls in fresh
processes (one per build and round, the builds alternating); at the end,
the process's mappings and resident size after many calls of each build."""
from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import os
import statistics
import subprocess
import sys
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


LABELS = np.arange(10, dtype=np.int64)


def cm_call(m, a, p):
    return lambda: m._confusion_matrix(a, p, LABELS)


def f1_call(m, a, p):
    b, q = a % 2, p % 2
    return lambda: m._binary_f1_score_reqs(b, q)


CALLS = (("_confusion_matrix", cm_call), ("_binary_f1_score_reqs", f1_call))


def timed_loop(call):
    def run(calls):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        return time.perf_counter() - start
    return run


def between_numpy_work(call, a, p):
    """Each call follows the benchmark's peers on the same inputs (a*n + p
    counted by bincount, both inputs copied) and the same work at three times
    and a quarter of the size; only our calls are timed."""
    others = [(a, p), (np.tile(a, 3), np.tile(p, 3)), (a[: a.size // 4].copy(), p[: p.size // 4].copy())]

    def run(calls):
        total = 0.0
        for _ in range(calls):
            for x, y in others:
                np.bincount(x * 10 + y, minlength=100)
                np.copy(x), np.copy(y)
            start = time.perf_counter()
            call()
            total += time.perf_counter() - start
        return total
    return run


def two_threads(make_call, a, p):
    """Two threads calling at once, each on inputs of its own; the time until
    both are done."""
    calls = [make_call(a, p), make_call(a.copy(), p.copy())]

    def run(n):
        barrier = threading.Barrier(2)

        def work(call):
            barrier.wait()
            for _ in range(n):
                call()
        threads = [threading.Thread(target=work, args=(c,)) for c in calls]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - start
    return run


def patterns():
    """(name, calls per batch, make) where make(module) gives run(calls): the
    seconds that `calls` calls took."""
    out = []
    for size in (10**5, 250_000, 10**6, 3 * 10**6, 10**7):
        a, p = pairs(np.int64, size)
        mib = a.nbytes / 2**20
        calls = 20 if size <= 10**6 else 5
        for function, make_call in CALLS:
            out.append((f"{function} n={size:,} ({mib:.1f} MiB copies): loop", calls,
                        lambda m, a=a, p=p, make_call=make_call: timed_loop(make_call(m, a, p))))
        if size in (10**5, 10**7):
            continue
        for function, make_call in CALLS:
            out.append((f"{function} n={size:,}: between NumPy work", max(calls // 2, 3),
                        lambda m, a=a, p=p, make_call=make_call: between_numpy_work(make_call(m, a, p), a, p)))
            out.append((f"{function} n={size:,}: two threads", max(calls // 2, 3),
                        lambda m, a=a, p=p, make_call=make_call: two_threads(
                            lambda x, y: make_call(m, x, y), a, p)))
    a, p = pairs(np.int64, 10**6)
    small_a, small_p = pairs(np.int64, 10**5)
    big_a, big_p = pairs(np.int64, 4 * 10**6)
    out.append(("n=1e6 and n=1e5 in turn", 20, lambda m: timed_loop(
        lambda: (m._confusion_matrix(a, p, LABELS), m._confusion_matrix(small_a, small_p, LABELS)))))
    out.append(("n=1e6 and n=4e6 in turn", 10, lambda m: timed_loop(
        lambda: (m._confusion_matrix(a, p, LABELS), m._confusion_matrix(big_a, big_p, LABELS)))))
    many = np.arange(1000, dtype=np.int64)
    wide_a, wide_p = pairs(np.int64, 10**6, labels=1000)
    out.append(("_confusion_matrix n=1e6, 1000 labels (8 MiB table)", 10,
                lambda m: timed_loop(lambda: m._confusion_matrix(wide_a, wide_p, many))))
    out.append(("_unique int64 n=1e6", 10, lambda m: timed_loop(lambda: m._unique(a))))

    def on_thread(m):
        def run(calls):
            worker = threading.Thread(target=lambda: [m._confusion_matrix(a, p, LABELS) for _ in range(calls)])
            start = time.perf_counter()
            worker.start()
            worker.join()
            return time.perf_counter() - start
        return run
    out.append(("n=1e6, calls on a new thread", 5, on_thread))
    return out


# The first calls of a fresh process, then a loop of calls in it. Run as
# `python compare_builds.py --fresh BUILD FUNCTION SIZE HOW`, it prints the
# seconds of the first call, of the second and per call of the loop. The
# inputs are drawn whole (HOW "whole": NumPy's temporaries are as large as
# they) or in chunks of 2**20 elements (HOW "chunked", as bench/cases.py
# draws them): which blocks the C allocator keeps after the drawing depends
# on the sizes it has seen freed.
def chunked_pairs(size, labels):
    rng = np.random.default_rng(1)
    actual, pred = np.empty(size, np.int64), np.empty(size, np.int64)
    for start in range(0, size, 1 << 20):
        k = min(size, start + (1 << 20)) - start
        actual[start:start + k] = rng.integers(0, labels, k)
        pred[start:start + k] = np.where(rng.random(k) < 0.7, actual[start:start + k], rng.integers(0, labels, k))
    return actual, pred


def fresh(path: str, function: str, size: int, how: str) -> None:
    m = load(path)
    if how == "chunked":
        a, p = chunked_pairs(size, 2 if function == "_binary_f1_score_reqs" else 10)
    else:
        a, p = pairs(np.int64, size)
    call = dict(CALLS)[function](m, a, p)
    times = []
    for _ in range(2):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    loops = []
    for _ in range(5):
        loops.append(timed_loop(call)(10) / 10)
    print(*times, statistics.median(loops))


def fresh_patterns(paths, rounds, wanted):
    for how in ("whole", "chunked"):
        for function, _ in CALLS:
            for size in (10**5, 250_000, 10**6, 3 * 10**6, 10**7):
                name = f"{function} n={size:,}: fresh process, inputs {how}"
                if not wanted(name):
                    continue
                ratios = {0: [], 1: [], 2: []}
                for r in range(rounds):
                    order = (0, 1) if r % 2 == 0 else (1, 0)
                    times = {}
                    for k in order:
                        out = subprocess.run([sys.executable, __file__, "--fresh", paths[k], function, str(size), how],
                                             check=True, capture_output=True, text=True).stdout.split()
                        times[k] = [float(t) for t in out]
                    for call in ratios:
                        ratios[call].append(times[0][call] / times[1][call])
                print(f"{name:62s} first call {statistics.median(ratios[0]):.2f}, "
                      f"second {statistics.median(ratios[1]):.2f}, loop {statistics.median(ratios[2]):.2f}",
                      flush=True)


def heap_state():
    """Mappings of the process and resident size in MiB."""
    with open("/proc/self/maps") as f:
        maps = f.readlines()
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    return len(maps), resident


def footprint(paths):
    """Each build in a process of its own: many calls of many sizes, in turn
    and from two threads; mappings and resident size before and after."""
    for path in paths:
        code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
                "import compare_builds as cb, numpy as np, threading\n"
                f"m = cb.load({path!r})\n"
                "inputs = [cb.pairs(np.int64, n) for n in (10**5, 250_000, 700_000, 10**6, 1_600_000, 3 * 10**6)]\n"
                "before = cb.heap_state()\n"
                "def work():\n"
                "    for k in range(300):\n"
                "        a, p = inputs[(k * 7) % len(inputs)]\n"
                "        m._confusion_matrix(a, p, cb.LABELS); m._binary_f1_score_reqs(a % 2, p % 2)\n"
                "work(); middle = cb.heap_state()\n"
                "ts = [threading.Thread(target=work) for _ in range(2)]\n"
                "[t.start() for t in ts]; [t.join() for t in ts]\n"
                "work(); after = cb.heap_state()\n"
                "print(*before, *middle, *after)\n")
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
        b, bm, m, mm, a, am = (float(x) for x in out)
        print(f"{os.path.basename(path)}: mappings {b:.0f} -> {m:.0f} -> {a:.0f}; "
              f"resident MiB {bm:.0f} -> {mm:.0f} -> {am:.0f} (after 600 calls, then 1200 on two threads "
              f"and 600 more)", flush=True)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--fresh":
        fresh(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", action="append", help="run only the patterns whose name holds this text")
    args = parser.parse_args()
    paths = [args.first, args.second]
    builds = [load(p) for p in paths]
    print(f"first: {args.first}\nsecond: {args.second}")

    def wanted(name):
        return not args.only or any(text in name for text in args.only)

    for name, calls, make in patterns():
        if not wanted(name):
            continue
        runs = [make(m) for m in builds]
        for run in runs:
            run(1)
        ratios, firsts = [], []
        for r in range(args.rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            times = {}
            for k in order:
                times[k] = runs[k](calls) / calls
            ratios.append(times[0] / times[1])
            firsts.append(times[0])
        print(f"{name:62s} first {statistics.median(firsts) * 1e3:8.3f} ms/call  "
              f"first ÷ second {statistics.median(ratios):.2f}", flush=True)
        del runs
    fresh_patterns(paths, args.rounds, wanted)
    if wanted("footprint"):
        footprint(paths)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
