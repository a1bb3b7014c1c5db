"""Shared fixtures and references for the test suite."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _kestrix_ext as kx

# NumPy 1 makes no array of more than 32 axes.
HAS_33_AXES = np.lib.NumpyVersion(np.__version__) >= "2.0.0"

ELEMENT_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
INTEGER_TYPES = ELEMENT_TYPES[1:]

# The module's functions in the order of its function table, as __all__ lists them.
REGISTERED = ["_confusion_matrix", "_unique", "_binary_precision_reqs", "_binary_recall_reqs",
              "_binary_f1_score_reqs", "_precision", "_recall", "_f1_score"]

# Positional order of each function's parameters.
THREE = ["_confusion_matrix", "_precision", "_recall", "_f1_score"]
TWO = ["_binary_precision_reqs", "_binary_recall_reqs", "_binary_f1_score_reqs"]
ONE = ["_unique"]

# Set by `make sanitize`. Timings mean nothing under the sanitizer runtime, so
# tests that compare them are skipped there; every other test runs.
SANITIZE = os.environ.get("KESTRIX_SANITIZE", "") not in ("", "0")
timing = pytest.mark.skipif(SANITIZE, reason="timings are not comparable under the sanitizer")


def internal_failure_type():
    """The module's internal-failure exception class, caught once."""
    labels = np.arange(10, dtype=np.int64)[::2]
    try:
        kx._confusion_matrix(np.zeros(1, np.int64), np.zeros(1, np.int64), labels)
    except BaseException as error:  # noqa: BLE001 - the class is what we want
        return type(error)
    raise AssertionError("a strided labels array did not fail")


@pytest.fixture(scope="session")
def InternalFailure():
    return internal_failure_type()


def reference_confusion_matrix(actual, pred, labels):
    """Plain NumPy: pair in row-major order up to the shorter input, count each
    value at the last position of its label, skip values that are no label."""
    a = np.asarray(actual).ravel(order="C")
    p = np.asarray(pred).ravel(order="C")
    k = min(a.size, p.size)
    a, p = a[:k], p[:k]
    flat = np.asarray(labels).ravel(order="K")
    n = flat.size
    out = np.zeros((n, n), dtype=np.uint64)
    position = {}
    for i, v in enumerate(flat.tolist()):
        position[v] = i
    for x, y in zip(a.tolist(), p.tolist()):
        if x in position and y in position:
            out[position[x], position[y]] += 1
    return out


# Views of one (4, 5, 6) base array, applied alike to `actual` and `pred` so
# that the pair shares shape and strides: gap-free in other orders, reversed,
# stepped, permuted, repeated (stride 0), empty and 0-d.
PAIR_LAYOUTS = {
    "fortran": lambda x: np.asfortranarray(x),
    "fortran, two axes reversed": lambda x: np.asfortranarray(x)[::-1, :, ::-1],
    "all axes reversed": lambda x: x[::-1, ::-1, ::-1],
    "axes permuted": lambda x: x.transpose(2, 0, 1),
    "permuted and reversed": lambda x: x.transpose(1, 2, 0)[:, ::-1],
    "stepped": lambda x: np.repeat(x, 2, axis=2)[:, :, ::2],
    "fortran, stepped backwards": lambda x: np.asfortranarray(np.repeat(x, 3, axis=0))[::-3, ::-2],
    "broadcast": lambda x: np.broadcast_to(x[:, :1], x.shape),
    "fortran, empty axis": lambda x: np.asfortranarray(x)[:, :0],
    "0-d": lambda x: x[1, 2, 3, ...],
}


def pair_in_layout(layout, dtype, seed, low=0, high=4):
    """Two different arrays of dtype with values drawn from low..high, in one
    and the same layout; bool arrays hold those bytes."""
    rng = np.random.default_rng(seed)
    raw = np.uint8 if dtype is np.bool_ else dtype
    a, p = (rng.integers(low, high, size=(4, 5, 6), dtype=raw, endpoint=True) for _ in range(2))
    actual, pred = (PAIR_LAYOUTS[layout](x).view(dtype) for x in (a, p))
    assert actual.shape == pred.shape and actual.strides == pred.strides
    return actual, pred


def few_labels_and_values_outside(dtype, size):
    """(actual, pred, labels) of one element type: 7 of 12 values as labels,
    two of them listed twice, and pred 5 elements longer than actual."""
    rng = np.random.default_rng(size)
    if dtype is np.bool_:
        values = np.array([False, True])
        labels = np.array([True], dtype)
    else:
        info = np.iinfo(dtype)
        values = np.unique(rng.integers(info.min, info.max, 12, dtype=dtype, endpoint=True))
        labels = rng.permutation(values)[:7]
        labels = np.concatenate([labels, labels[:2]])  # repeats count at their last position
    a = rng.choice(values, size).astype(dtype)
    p = rng.choice(values, size + 5).astype(dtype)
    return a, p, labels.astype(dtype)


def labels_with_room_for_their_copy(n, dtype):
    """n zero labels of dtype, for a test that needs the module to copy them.
    Skips where the process cannot have the labels and a block of their size
    beside them; the probe is freed before the test's call, so a MemoryError
    from the call itself still fails the test."""
    nbytes = n * np.dtype(dtype).itemsize
    try:
        labels = np.zeros(n, dtype)
        np.empty(nbytes + (4 << 20), np.uint8)  # the copy, page-rounded and aligned to 2 MiB; freed at once
    except MemoryError:
        labels = None  # pytest keeps the skip's traceback, and with it this frame
        pytest.skip(f"no room for {n:,} labels and the module's copy of them ({2 * nbytes:,} bytes)")
    return labels


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr


def ticks_beside(call, on_tick=None):
    """Runs call() while another Python thread counts as fast as it can,
    calling on_tick() at each tick if given; returns (call's result, the
    other thread's ticks meanwhile, seconds)."""
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            if on_tick is not None:
                on_tick()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        runner = threading.Thread(target=count)
        runner.start()
        time.sleep(0.01)
        before = ticks
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        during = ticks - before
        stop.set()
        runner.join()
    finally:
        sys.setswitchinterval(interval)
    return result, during, elapsed


@st.composite
def labelled_cases(draw, max_side=5):
    """(actual, pred, labels) of one random element type: values drawn from a
    small pool so that pairs repeat, labels with repeats and absent values,
    shapes of 0 to 3 axes and C, F, reversed or stepped layouts."""
    dtype = draw(st.sampled_from(ELEMENT_TYPES))
    if dtype is np.bool_:
        elements = st.booleans()
    else:
        info = np.iinfo(dtype)
        pool = draw(st.lists(st.integers(int(info.min), int(info.max)), min_size=1, max_size=6))
        elements = st.sampled_from(pool)
    shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=max_side)
    actual = draw(hnp.arrays(dtype, draw(shapes), elements=elements))
    pred = draw(hnp.arrays(dtype, draw(shapes), elements=elements))
    labels = draw(hnp.arrays(dtype, draw(st.integers(0, 7)), elements=elements))
    layout = draw(st.sampled_from(["c", "f", "reversed", "stepped"]))
    if layout == "f":
        actual = np.asfortranarray(actual)
    elif layout == "reversed" and actual.ndim:
        actual = actual[::-1]
    elif layout == "stepped" and pred.ndim:
        pred = np.repeat(pred, 2, axis=-1)[..., ::2]
    return actual, pred, labels
