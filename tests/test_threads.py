"""Eight threads call all the functions at once, many of them on the same arrays,
on valid and invalid inputs: every outcome is the one worked out beforehand,
every writeable bit ends as it began, and nothing deadlocks."""
import sys
import threading
import time

import numpy as np

import _kestrix_ext as kx

from conftest import HAS_33_AXES, SANITIZE, TWO
from expected import outcome, mismatch

THREADS = 8
CALLS_PER_THREAD = 2000
# A deadlock shows as a thread still running at this point; a healthy run
# takes a few seconds (a few times that under the sanitizer).
TIME_LIMIT = 300.0 if SANITIZE else 90.0


def make_cases():
    rng = np.random.default_rng(2024)
    n = 50_000
    # Shared by many cases, so by several threads at once; long enough that
    # kernels on different threads overlap.
    actual = rng.integers(0, 6, n)
    pred = rng.integers(0, 6, n)
    frozen = rng.integers(0, 6, n)
    frozen.flags.writeable = False
    flags = rng.integers(0, 2, n).astype(np.bool_)
    bytes8 = rng.integers(-128, 128, n).astype(np.int8)
    grid = rng.integers(0, 6, (200, 250)).astype(np.uint16)
    stepped = actual[::3]  # a view: its base's bit must not move either
    labels = np.arange(6)
    labels_f = np.asfortranarray(np.array([[5, 0, 2], [1, 3, 4]]))
    frozen_labels = np.array([4, 1, 1, 0])
    frozen_labels.flags.writeable = False
    huge_labels = np.zeros(1 << 21, np.int8)

    cases = []
    for name in ("_confusion_matrix", "_precision", "_recall", "_f1_score"):
        cases += [
            (name, (actual, pred, labels), {}),
            (name, (actual, actual, labels), {}),
            (name, (frozen, actual), {"labels": frozen_labels}),
            (name, (), {"labels": labels_f, "pred": stepped, "actual": frozen[: stepped.size]}),
            (name, (grid, grid.T, np.arange(3, dtype=np.uint16)), {}),
            (name, (flags, flags[::-1], np.array([True, False])), {}),
            (name, (actual, pred, actual[:4:2]), {}),                        # strided labels
            (name, (bytes8, bytes8, huge_labels), {}),                         # a 32 TiB table
            (name, (actual, pred, labels.astype(np.int32)), {}),
            (name, (actual, pred), {"label": labels}),
        ]
    for name in ("_binary_precision_reqs", "_binary_recall_reqs", "_binary_f1_score_reqs"):
        cases += [
            (name, (flags, flags[::-1]), {}),
            (name, (bytes8, bytes8[::-1]), {}),                               # products that wrap
            (name, (actual, frozen), {}),
            (name, (grid, grid[0]), {}),                                      # broadcast
            (name, (), {"pred": stepped, "actual": stepped}),
            (name, (grid, grid[:, :7]), {}),                                  # incompatible shapes
            (name, (actual, flags), {}),
            (name, (actual, pred, labels), {}),
        ]
    if HAS_33_AXES:
        cases += [(name, (np.ones((1,) * 33, np.int64), actual), {}) for name in TWO]
    cases += [
        ("_unique", (actual,), {}),
        ("_unique", (), {"arr": frozen}),
        ("_unique", (bytes8,), {}),
        ("_unique", (grid.T,), {}),
        ("_unique", (flags,), {}),
        ("_unique", (actual.tolist(),), {}),
        ("_unique", (), {}),
    ]
    arrays = {}
    for _, args, kwargs in cases:
        for value in (*args, *kwargs.values()):
            while isinstance(value, np.ndarray):
                arrays[id(value)] = value
                value = value.base
    return [(name, args, kwargs, outcome(name, args, kwargs)) for name, args, kwargs in cases], \
        list(arrays.values())


def test_eight_threads_of_mixed_calls_agree_with_references(InternalFailure, capfd):
    cases, arrays = make_cases()
    writeable_before = [a.flags.writeable for a in arrays]
    problems = []
    done = []
    start = threading.Barrier(THREADS)

    def work(seed):
        rng = np.random.default_rng(seed)
        start.wait()
        for i in rng.integers(0, len(cases), CALLS_PER_THREAD):
            name, args, kwargs, want = cases[i]
            problem = mismatch(name, want, lambda: getattr(kx, name)(*args, **kwargs), InternalFailure)
            if problem is not None:
                problems.append((seed, name, problem))
        done.append(seed)

    threads = [threading.Thread(target=work, args=(seed,), daemon=True) for seed in range(THREADS)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch as often as the interpreter allows
    try:
        began = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(max(0.0, began + TIME_LIMIT - time.monotonic()))
        elapsed = time.monotonic() - began
    finally:
        sys.setswitchinterval(interval)
    capfd.readouterr()
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"{stuck} still running after {TIME_LIMIT} s"
    assert len(done) == THREADS
    assert not problems, f"{len(problems)} wrong outcomes in {elapsed:.1f} s, first: {problems[:5]}"
    changed = [i for i, a in enumerate(arrays) if a.flags.writeable != writeable_before[i]]
    assert not changed, f"writeable bits changed on {len(changed)} of {len(arrays)} arrays"
