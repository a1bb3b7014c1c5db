"""`_unique`: the set of distinct values over every element type and layout,
its errors, the borrowed array's flags, the Python objects it makes, and its
speed on crafted keys."""
import statistics
import time
import tracemalloc

import numpy as np
import pytest

import _kestrix_ext as kx

from conftest import ELEMENT_TYPES, INTEGER_TYPES, run_python, ticks_beside, timing

unique = kx._unique


def expected(arr):
    return set(np.asarray(arr).ravel().tolist())


def random_values(dtype, size, seed=3):
    rng = np.random.default_rng(seed)
    if dtype is np.bool_:
        return rng.integers(0, 2, size=size).astype(np.bool_)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=size, dtype=dtype, endpoint=True)


LAYOUTS = {
    "c": lambda x: x,
    "fortran": np.asfortranarray,
    "stepped": lambda x: x[::2, ::3],
    "reversed": lambda x: x[::-1, ::-1],
    "transposed": lambda x: x.T,
    "three axes": lambda x: x.reshape(3, 4, -1),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", ELEMENT_TYPES)
def test_matches_a_set_of_the_flat_values(dtype, layout):
    base = random_values(dtype, (12, 30))
    base[::4] = base[0]  # repeats as well as singles
    arr = LAYOUTS[layout](base)
    result = unique(arr)
    assert type(result) is set
    assert result == expected(arr)
    want_type = bool if dtype is np.bool_ else int
    assert all(type(v) is want_type for v in result)


@pytest.mark.parametrize("dtype", ELEMENT_TYPES)
@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 5, 2)])
def test_empty_arrays_give_an_empty_set(dtype, shape):
    assert unique(np.zeros(shape, dtype)) == set()


@pytest.mark.parametrize("dtype", ELEMENT_TYPES)
def test_zero_dimensional_array_is_its_one_value(dtype):
    value = np.array(1, dtype)
    assert unique(value) == {True if dtype is np.bool_ else 1}


@pytest.mark.parametrize("dtype", INTEGER_TYPES)
def test_extreme_values_are_exact(dtype):
    info = np.iinfo(dtype)
    arr = np.array([info.min, info.max, 0, info.max, info.min + 1, info.max - 1, info.min], dtype)
    result = unique(arr)
    assert result == {int(info.min), int(info.max), 0, int(info.min) + 1, int(info.max) - 1}
    assert int(info.min) in result and int(info.max) in result


def test_sign_and_zero_extension():
    assert unique(np.array([-1, -128], np.int8)) == {-1, -128}
    assert unique(np.array([255, 128], np.uint8)) == {255, 128}
    assert unique(np.array([-(2 ** 63)], np.int64)) == {-(2 ** 63)}
    assert unique(np.array([2 ** 64 - 1, 2 ** 63], np.uint64)) == {2 ** 64 - 1, 2 ** 63}
    assert unique(np.array([2 ** 32 - 1], np.uint32)) == {4294967295}


def test_bool_bytes_other_than_zero_and_one_are_true():
    arr = np.array([0, 2, 1, 255, 0], np.uint8).view(np.bool_)
    result = unique(arr)
    assert result == {False, True}
    assert all(v is True or v is False for v in result)
    assert unique(np.array([7, 128], np.uint8).view(np.bool_)) == {True}
    assert unique(np.zeros(5, np.bool_)) == {False}


def test_same_numbers_in_different_types_give_equal_sets():
    numbers = [5, 0, 200, 5, 17]
    assert unique(np.array(numbers, np.int32)) == unique(np.array(numbers, np.uint8)) == {0, 5, 17, 200}


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint32, np.uint64, np.int16, np.uint8])
@pytest.mark.parametrize("pattern", ["few", "many", "distinct", "high bits", "cyclic", "few then distinct"])
def test_large_inputs_of_every_kind(dtype, pattern):
    """Long enough for every way of walking the copy; equal data gives equal
    sets on every call, whatever the hash keys of the call."""
    n = 300_000
    rng = np.random.default_rng(11)
    raw = {
        "few": rng.integers(0, 1000, n),
        "many": rng.integers(0, 150_000, n),
        "distinct": rng.permutation(n) * 7919,
        "high bits": rng.integers(0, 3000, n) << max(0, 8 * np.dtype(dtype).itemsize - 12),
        "cyclic": np.arange(n) % 70_000,
        "few then distinct": np.concatenate([rng.integers(0, 40, n // 2), rng.permutation(n // 2) * 31 + 99]),
    }[pattern]
    arr = raw.astype(dtype)
    first = unique(arr)
    assert first == expected(arr)
    assert unique(arr) == first


def test_arr_by_keyword_or_position():
    arr = np.array([[3, 1], [1, 2]])
    assert unique(arr=arr) == unique(arr) == {1, 2, 3}


@pytest.mark.parametrize("arg", [
    [1, 2, 3],
    np.int64(4),
    None,
    np.array([1.0, 2.0]),
    np.array([1, 2], dtype=object),
    np.array([1, 2], dtype=">i8"),
])
def test_unsupported_inputs_raise_type_error(arg):
    flags_before = arg.flags.writeable if isinstance(arg, np.ndarray) else None
    with pytest.raises(TypeError) as info:
        unique(arg)
    assert info.value.args == ("Unsupported numpy dtype",)
    if isinstance(arg, np.ndarray):
        assert arg.flags.writeable == flags_before


def test_writeable_bit_is_restored_and_read_only_stays():
    writeable = np.array([1, 2, 2])
    unique(writeable)
    assert writeable.flags.writeable
    read_only = np.array([1, 2, 2])
    read_only.flags.writeable = False
    assert unique(read_only) == {1, 2}
    assert not read_only.flags.writeable


def test_copy_beyond_memory_raises_memory_error():
    huge = np.broadcast_to(np.arange(4, dtype=np.int64), (1 << 38, 4))  # an 8 TiB copy
    with pytest.raises(MemoryError):
        unique(huge)
    assert not huge.flags.writeable
    assert unique(huge[:3]) == {0, 1, 2, 3}


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 1 has at most 32 axes")
def test_failure_past_the_borrow_restores_the_flag(InternalFailure):
    arr = np.ones((1,) * 33, np.int64)
    with pytest.raises(InternalFailure) as info:
        unique(arr)
    assert info.value.args == ("Only dimensionalities of up to 32 are supported",)
    assert arr.flags.writeable


def test_interpreter_failures_while_building_the_set():
    """Fails each of the interpreter's allocations during one call in turn.
    The list, its ints and the set each raise the interpreter's MemoryError;
    every failure frees what it made and restores the flag."""
    code = """
        import gc, itertools, os, sys
        import numpy as np, _kestrix_ext as kx
        try:
            import _testcapi
        except ImportError:
            print("skip"); raise SystemExit
        arr = np.arange(1000, 1040, dtype=np.int64)
        kx._unique(arr)  # NumPy's table is loaded by the first call

        def sweep():
            outcomes = []
            for k in range(120):
                _testcapi.set_nomemory(k, k + 1)
                try:
                    result = kx._unique(arr)
                except BaseException as error:
                    _testcapi.remove_mem_hooks()
                    outcomes.append((type(error).__name__, error.args))
                else:
                    _testcapi.remove_mem_hooks()
                    outcomes.append("ok" if result == set(range(1000, 1040)) else "wrong")
                assert arr.flags.writeable
            return [outcome for outcome, _ in itertools.groupby(outcomes)]

        print(sweep())

        def growth(sweeps):
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(sweeps):
                sweep()
            gc.collect()
            return sys.getallocatedblocks() - before

        # A leak grows with the number of sweeps; the interpreter's caches
        # stop growing (3.13 fills some with a few hundred blocks over the
        # first dozens of sweeps), so a second run ten times as long as the
        # first must grow by far less than one block a sweep.
        if not sys.getallocatedblocks():
            print("unmeasured")  # without pymalloc (the sanitizer run) there is no block count
            raise SystemExit
        # The first sweep's reports are on stderr; those of the next 1100 are not kept.
        saved_stderr = os.dup(2)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        try:
            grown = growth(100), growth(1000)
        finally:
            sys.stderr.flush()
            os.dup2(saved_stderr, 2)
        print(*grown)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    if out.strip() == "skip":
        pytest.skip("the interpreter has no _testcapi")
    runs, growth = out.strip().splitlines()
    assert runs == str([("MemoryError", ()), "ok"])
    if growth != "unmeasured":
        first, second = map(int, growth.split())
        assert second < 500, f"{second} new blocks over 1000 sweeps, after {first} over the 100 before"
    assert "failed internally" not in err


def test_other_threads_run_and_see_the_array_read_only():
    arr = np.random.default_rng(5).integers(0, 1000, 40_000_000)
    seen_flags = []
    result, during, elapsed = ticks_beside(lambda: unique(arr), lambda: seen_flags.append(arr.flags.writeable))
    assert result == set(range(1000))
    assert elapsed > 0.005
    assert during > 100, f"the other thread ticked only {during} times in {elapsed:.3f} s"
    assert False in seen_flags and arr.flags.writeable


def _median_seconds(function, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


@timing
def test_keys_crafted_to_collide_are_not_slower():
    """Multiples of 2^20 defeat a hash that keeps the low bits; the keyed hash
    spreads them like random keys."""
    n = 1_000_000
    crafted = np.arange(n, dtype=np.int64) << 20
    rng = np.random.default_rng(9)
    random = rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, n, dtype=np.int64)
    unique(crafted), unique(random)
    t_crafted = _median_seconds(lambda: unique(crafted))
    t_random = _median_seconds(lambda: unique(random))
    ratio = t_crafted / t_random
    assert ratio <= 3, f"crafted {t_crafted:.4f} s, random {t_random:.4f} s, ratio {ratio:.2f}"


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("make", [
    lambda n, rng: rng.permutation(n),                   # every value distinct
    lambda n, rng: np.tile(rng.permutation(n // 8), 8),  # distinct at first, repeating later
    lambda n, rng: np.concatenate([rng.permutation(n // 2), rng.integers(0, 50, n // 2)]),
])
def test_large_mostly_distinct_inputs(dtype, make):
    rng = np.random.default_rng(11)
    arr = make(1 << 21, rng).astype(dtype)
    assert kx._unique(arr) == set(arr.tolist())


@pytest.mark.parametrize("make", [
    lambda rng: np.concatenate([np.arange(1 << 16) * 1000003, np.full(1 << 20, 10**12 + 7)]),
    lambda rng: np.concatenate([np.full(1 << 20, 10**12 + 7), np.arange(1 << 16) * 1000003]),
    lambda rng: np.tile(rng.permutation(1 << 17) * 7919, 10),
], ids=["distinct head then one value", "one value then distinct", "each value ten times"])
def test_python_objects_only_for_distinct_values(make):
    """Whatever their order, the values become one int each and the list holds
    each once: the interpreter's memory follows the distinct values, never the
    elements."""
    arr = make(np.random.default_rng(4)).astype(np.int64)
    unique(arr[:4])
    tracemalloc.start()
    try:
        result = unique(arr)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result == expected(arr)
    # An int, its list slot and its share of the set come to about 90 bytes.
    assert peak < 160 * len(result), f"{peak} bytes at the peak for {len(result)} values of {arr.size} elements"
