"""Every function, on every way out, leaves nothing behind: ten thousand calls
after a warm-up grow neither Python's blocks, the C heap nor the process's memory."""
import ctypes
import gc
import itertools
import os
import sys

import numpy as np
import pytest

import _kestrix_ext as kx

from conftest import HAS_33_AXES, SANITIZE
from expected import BINARY_FUNCTIONS, COUNT_TABLE_FUNCTIONS, NAMES, PARAMETERS, outcome, mismatch

WARM_UP = 300
CALLS = 10_000
# What 10^4 calls may add. A leak of one block or one small allocation per
# call is 10^4 blocks or >= 160 KiB; of one copy or mapping per call, far more.
BOUNDS = {"blocks": 100, "heap": 64 << 10, "resident": 1 << 20, "mapped": 1 << 20}


def _sanitizer_heap():
    try:
        counter = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return None
    counter.restype = ctypes.c_size_t
    return counter


class _MallocInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _glibc_heap():
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = _MallocInfo

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


# Bytes handed out by malloc and not yet freed: the sanitizer's own count when
# its runtime is loaded, else glibc's.
heap_in_use = _sanitizer_heap() or _glibc_heap() or (lambda: 0)
PAGE = os.sysconf("SC_PAGE_SIZE")


def memory_state():
    gc.collect()
    with open("/proc/self/statm") as statm:
        mapped, resident = (int(field) * PAGE for field in statm.read().split()[:2])
    state = {"blocks": sys.getallocatedblocks(), "heap": heap_in_use(), "resident": resident, "mapped": mapped}
    if SANITIZE:
        # The sanitizer keeps freed memory in quarantine and maps shadow memory
        # as it goes: only its exact heap count means anything there.
        del state["resident"], state["mapped"]
    return state


def arrays(dtype=np.int64, n=64, seed=0):
    rng = np.random.default_rng(seed)
    if dtype is np.bool_:
        return rng.integers(0, 2, n).astype(np.bool_)
    return rng.integers(0, 5, n).astype(dtype)


HUGE_LABELS = np.zeros(1 << 21, np.int8)            # a 32 TiB table
HUGE_VIEW = np.broadcast_to(np.int8(1), (1 << 45,))  # a 32 TiB copy of a zero-stride view
THIRTY_THREE_AXES = np.ones((1,) * 33, np.int64) if HAS_33_AXES else None


def calls(name, kind):
    """The argument tuples and keywords cycled through for one outcome."""
    arity = len(PARAMETERS[name])
    x, b = arrays(), arrays(np.bool_)
    s = arrays(np.int16, 60).reshape(6, 10)[:, ::3]
    if kind == "result":
        if name in COUNT_TABLE_FUNCTIONS:
            return [((x, arrays(seed=1), np.arange(5)), {}), ((b, b, np.array([True, False])), {}),
                    ((s, s.T, np.asfortranarray(np.arange(4, dtype=np.int16).reshape(2, 2))), {}),
                    ((), {"labels": np.arange(3), "pred": x, "actual": x}),
                    ((x, arrays(seed=1), np.arange(200) * 7919), {})]  # many labels, spread out
        if name in BINARY_FUNCTIONS:
            return [((x, arrays(seed=1)), {}), ((b, b[::-1]), {}),
                    ((arrays(np.int32, 4).reshape(4, 1), arrays(np.int32, 3)), {}), ((), {"pred": s, "actual": s})]
        return [((x,), {}), ((b,), {}), ((s,), {}), ((), {"arr": arrays(np.uint64, 1000)})]
    if kind == "argument":
        first = PARAMETERS[name][0]
        return [((x,) * (arity + 1), {}), ((), {}), ((x,), {first: x}), ((), {"bogus": x}),
                ((), {first.title(): x})]
    if kind == "unsupported":
        refused = [((x.tolist(),) * arity, {}), ((x.astype(np.float64),) * arity, {}), ((x.astype(">i8"),) * arity, {})]
        return refused + ([((x,) * (arity - 1) + (x.astype(np.int32),), {})] if arity > 1 else [])
    if kind == "internal":
        # The deepest failure of each function, and one on the copy of its
        # second input, after the first has been copied (labels have no axis limit).
        if THIRTY_THREE_AXES is None:
            if arity == 1:
                pytest.skip("this NumPy makes no array that _unique fails on")
            return [({3: (x, x, np.arange(10)[::2]), 2: (x.reshape(8, 8), x[:5])}[arity], {})]
        deepest = {3: (x, x, np.arange(10)[::2]), 2: (x.reshape(8, 8), x[:5]), 1: (THIRTY_THREE_AXES,)}[arity]
        axes = {3: (x, THIRTY_THREE_AXES, x), 2: (x, THIRTY_THREE_AXES), 1: (THIRTY_THREE_AXES,)}[arity]
        return [(deepest, {}), (axes, {})]
    if kind == "memory":
        huge_copy = ((HUGE_VIEW,) * arity, {})
        if name == "_confusion_matrix":
            return [((x.astype(np.int8), x.astype(np.int8), HUGE_LABELS), {}), huge_copy]
        return [huge_copy]
    raise AssertionError(kind)


KINDS = ["result", "argument", "unsupported", "internal", "memory"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", NAMES)
def test_ten_thousand_calls_leave_nothing_behind(name, kind, InternalFailure, capfd):
    function = getattr(kx, name)
    cycle = calls(name, kind)
    for args, kwargs in cycle:
        want = outcome(name, args, kwargs)
        assert want.kind == {"argument": "TypeError", "unsupported": "TypeError", "memory": "MemoryError"}.get(
            kind, kind), (args, kwargs, want)
        problem = mismatch(name, want, lambda: function(*args, **kwargs), InternalFailure)
        assert problem is None, problem
    expected_errors = (TypeError, MemoryError, InternalFailure)

    def run(count):
        for args, kwargs in itertools.islice(itertools.cycle(cycle), count):
            try:
                function(*args, **kwargs)
            except expected_errors:
                pass

    run(WARM_UP)
    capfd.readouterr()
    before = memory_state()
    run(CALLS)
    after = memory_state()
    capfd.readouterr()  # an internal failure reports on stderr at every call
    growth = {key: after[key] - before[key] for key in before}
    over = {key: value for key, value in growth.items() if value > BOUNDS[key]}
    assert not over, f"{CALLS} calls grew {over} (bounds {BOUNDS}; all growth {growth})"
