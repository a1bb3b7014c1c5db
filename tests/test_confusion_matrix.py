"""`_confusion_matrix` against a plain NumPy reference."""
import json

import numpy as np
import pytest
from hypothesis import given, settings

import _kestrix_ext as kx

from conftest import (ELEMENT_TYPES, few_labels_and_values_outside, labelled_cases, labels_with_room_for_their_copy,
                      reference_confusion_matrix, run_python)

cm = kx._confusion_matrix


def arr(values, dtype=np.int64):
    return np.array(values, dtype=dtype)


@pytest.mark.parametrize("actual, pred, labels, expected", [
    ([0, 1, 1], [0, 1, 0], [0, 1], [[1, 0], [1, 1]]),
    ([0, 1, 1], [0, 1, 0], [1, 0], [[1, 1], [0, 1]]),
    ([0, 2], [0, 0], [0, 1], [[1, 0], [0, 0]]),                       # 2 is no label: counted nowhere
    ([1], [1], [1, 2, 1], [[0, 0, 0], [0, 0, 0], [0, 0, 1]]),          # last position of a repeated label
    ([5, 5], [5, 5], [5, 5, 5], [[0, 0, 0], [0, 0, 0], [0, 0, 2]]),
    ([1, 2, 3, 4, 5], [1, 2, 3], [1, 2, 3, 4, 5], np.diag([1, 1, 1, 0, 0]).tolist()),  # shorter input rules
    ([], [1, 2], [1, 2], [[0, 0], [0, 0]]),
])
def test_examples(actual, pred, labels, expected):
    result = cm(arr(actual), arr(pred), arr(labels))
    assert result.tolist() == expected


def test_bool_example():
    result = cm(arr([True, False], np.bool_), arr([True, True], np.bool_), arr([True, False], np.bool_))
    assert result.tolist() == [[1, 0], [1, 0]]


def test_shapes_are_never_compared():
    a = np.arange(6, dtype=np.int64).reshape(2, 3)
    p = np.arange(6, dtype=np.int64).reshape(3, 2)
    assert (cm(a, p, np.arange(6)) == np.eye(6, dtype=np.uint64)).all()
    assert (cm(a, p.ravel(), np.arange(6)) == np.eye(6, dtype=np.uint64)).all()


@pytest.mark.parametrize("inputs", [(arr([1, 2]), arr([1, 2])), (arr([]), arr([]))])
def test_empty_labels_give_a_zero_by_zero_table(inputs):
    result = cm(*inputs, arr([]))
    assert result.shape == (0, 0) and result.strides == (0, 0) and result.dtype == np.uint64


def test_result_is_new_c_ordered_and_independent():
    a = arr([1, 2, 2])
    labels = arr([1, 2])
    first = cm(a, a, labels)
    assert first.flags.c_contiguous and first.flags.owndata and first.flags.writeable
    assert first.strides == (16, 8)
    first[:] = 99
    assert cm(a, a, labels).tolist() == [[1, 0], [0, 2]]
    assert a.tolist() == [1, 2, 2]
    import sys
    assert sys.getrefcount(cm(a, a, labels)) == 2  # the caller's reference is the only one


def test_extreme_values_are_exact_keys():
    for dtype in (np.int64, np.uint64, np.int8, np.uint8, np.int16, np.uint32):
        info = np.iinfo(dtype)
        values = arr([info.min, info.max, info.min, 0], dtype)
        labels = arr([info.max, info.min], dtype)
        assert (cm(values, values[::-1].copy(), labels) == reference_confusion_matrix(values, values[::-1], labels)).all()


@settings(max_examples=300, deadline=None)
@given(labelled_cases())
def test_matches_reference(case):
    actual, pred, labels = case
    result = cm(actual, pred, labels)
    expected = reference_confusion_matrix(actual, pred, labels)
    assert result.dtype == np.uint64 and result.shape == expected.shape
    assert (result == expected).all(), f"\n{result}\n!=\n{expected}"


def test_large_random_input_matches_bincount():
    rng = np.random.default_rng(3)
    a = rng.integers(0, 12, 1_000_000)
    p = rng.integers(0, 12, 1_000_000)
    labels = rng.permutation(10)
    index = np.full(12, -1)
    index[labels] = np.arange(10)
    ia, ip = index[a], index[p]
    keep = (ia >= 0) & (ip >= 0)
    expected = np.bincount(ia[keep] * 10 + ip[keep], minlength=100).reshape(10, 10)
    assert (cm(a, p, labels) == expected).all()


@pytest.mark.parametrize("dtype", ELEMENT_TYPES)
@pytest.mark.parametrize("size", [1000, 20_003, 200_003])
def test_large_inputs_with_values_outside_the_labels(dtype, size):
    """The per-pair and the bulk counting paths, with and without reading
    ahead, for every element type."""
    a, p, labels = few_labels_and_values_outside(dtype, size)
    position = {v: i for i, v in enumerate(labels.tolist())}
    ia = np.array([position.get(v, -1) for v in a.tolist()])
    ip = np.array([position.get(v, -1) for v in p[:size].tolist()])
    keep = (ia >= 0) & (ip >= 0)
    n = labels.size
    expected = np.bincount(ia[keep] * n + ip[keep], minlength=n * n).reshape(n, n)
    assert (cm(a, p, labels) == expected).all()


@pytest.mark.parametrize("labels", [
    [3, -(2**63), 2**62, 7],                           # a few labels spread wide
    list(range(0, 1 << 40, 1 << 32)),                 # multiples of 2**32: 256 labels
    list(range(-(1 << 20), 1 << 20, 1 << 12)),        # 512 labels over a mid-size range
    list(range(100)),                                 # more labels than the scratch tables take
])
def test_label_sets_of_every_shape(labels):
    rng = np.random.default_rng(len(labels))
    labels = np.array(labels, np.int64)
    pool = np.concatenate([labels, labels + 1])
    a = rng.choice(pool, 50_000)
    p = rng.choice(pool, 50_000)
    assert (cm(a, p, labels) == reference_confusion_matrix(a, p, labels)).all()


def test_bool_bytes_other_than_one_count_as_true():
    raw = np.array([0, 1, 2, 255, 0], np.uint8).view(np.bool_)
    big = np.tile(raw, 20_000)
    for data in (raw, big):
        result = cm(data, data, np.array([True, False]))
        assert result.tolist() == [[int(data.view(np.uint8).astype(bool).sum()), 0], [0, int((data.view(np.uint8) == 0).sum())]]


def test_peak_memory_is_one_table_not_two():
    """4000 labels, 10^6 pairs over all 16 * 10^6 cells: every page of the
    128 MB result is written, and nothing else of that size may be."""
    rc, out, err = run_python("""
        import ctypes, json
        import numpy as np, _kestrix_ext as kx

        def peak_kib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

        n = 4000
        rng = np.random.default_rng(4)
        labels = np.arange(n)
        a, p = rng.integers(0, n, 10**6), rng.integers(0, n, 10**6)
        kx._confusion_matrix(a[:10], p[:10], labels)
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        before = peak_kib()
        result = kx._confusion_matrix(a, p, labels)
        print(json.dumps([peak_kib() - before, int(result.sum())]))
    """)
    assert rc == 0, err
    above_kib, total = json.loads(out)
    table_kib, copies_kib = 4000 * 4000 * 8 // 1024, 2 * 8 * 10**6 // 1024
    assert total == 10**6
    assert above_kib <= table_kib + copies_kib + 4096, f"{above_kib} KiB above the inputs for a {table_kib} KiB table"


def test_table_bytes_past_64_bits_fail_before_any_array_is_made(InternalFailure):
    labels = labels_with_room_for_their_copy(1_518_500_250, np.uint8)  # n * n fits 63 bits, n * n * 8 bytes do not fit 64
    a = np.zeros(3, np.uint8)
    # No `as`: the exception's traceback would keep this frame, and with it
    # the labels, in a reference cycle past the test.
    with pytest.raises(InternalFailure, match="^capacity overflow$"):
        cm(a, a, labels)
    assert a.flags.writeable and labels.flags.writeable


def test_table_bytes_past_numpys_sizes_raise_memory_error_and_print_nothing(capfd):
    """2^30 labels: 8 * n * n bytes fit in 64 bits, not in NumPy's signed sizes."""
    labels = labels_with_room_for_their_copy(2**30, np.int8)
    a = np.zeros(3, np.int8)
    capfd.readouterr()
    with pytest.raises(MemoryError, match=f"^Unable to allocate {8 * 2**60} bytes$"):
        cm(a, a, labels)
    assert a.flags.writeable and labels.flags.writeable
    assert capfd.readouterr().err == ""
    assert cm(a, a, labels[:2]).tolist() == [[0, 0], [0, 3]]
