"""`_precision`, `_recall` and `_f1_score` against the confusion matrix's
diagonal, column sums and row sums."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _kestrix_ext as kx

from conftest import ELEMENT_TYPES, few_labels_and_values_outside, labelled_cases, reference_confusion_matrix


def reference(name, actual, pred, labels):
    m = reference_confusion_matrix(actual, pred, labels)
    diagonal, column_sums, row_sums = m.diagonal(), m.sum(axis=0, dtype=np.uint64), m.sum(axis=1, dtype=np.uint64)
    columns = {"_precision": [diagonal, column_sums], "_recall": [diagonal, row_sums],
               "_f1_score": [diagonal, column_sums, row_sums]}[name]
    return np.stack(columns, axis=1).astype(np.uint64).reshape(len(diagonal), len(columns))


FUNCTIONS = ["_precision", "_recall", "_f1_score"]
WIDTH = {"_precision": 2, "_recall": 2, "_f1_score": 3}


def arr(values, dtype=np.int64):
    return np.array(values, dtype=dtype)


@pytest.mark.parametrize("name, actual, pred, labels, expected", [
    ("_precision", [0, 0, 1, 1], [0, 1, 1, 1], [0, 1], [[1, 1], [2, 3]]),
    ("_recall", [0, 0, 1, 1], [0, 1, 1, 1], [0, 1], [[1, 2], [2, 2]]),
    ("_f1_score", [0, 0, 1, 1], [0, 1, 1, 1], [0, 1], [[1, 1, 2], [2, 3, 2]]),
    # values outside the labels count nowhere, not even in the other value's sum
    ("_precision", [1, 2, 1], [1, 1, 2], [1], [[1, 1]]),
    ("_recall", [1, 2, 1], [1, 1, 2], [1], [[1, 1]]),
    ("_f1_score", [1, 2, 1], [1, 1, 2], [1], [[1, 1, 1]]),
    ("_precision", [1, 2], [1, 1], [1], [[1, 1]]),
    # a label listed twice counts only in the row of its last position
    ("_f1_score", [1, 1, 2], [1, 2, 2], [1, 2, 1], [[0, 0, 0], [1, 2, 1], [1, 1, 2]]),
    # a label in neither input gets a row of zeros
    ("_recall", [1, 1], [1, 1], [7, 1], [[0, 0], [2, 2]]),
    # inputs of different lengths pair up to the shorter
    ("_precision", [0, 1, 1, 1, 1], [0, 1], [0, 1], [[1, 1], [1, 1]]),
])
def test_examples(name, actual, pred, labels, expected):
    result = getattr(kx, name)(arr(actual), arr(pred), arr(labels))
    assert result.tolist() == expected


@pytest.mark.parametrize("name", FUNCTIONS)
def test_result_layout_and_empty_labels(name):
    result = getattr(kx, name)(arr([1, 2]), arr([2, 2]), arr([]))
    assert result.shape == (0, WIDTH[name]) and result.dtype == np.uint64
    result = getattr(kx, name)(arr([1, 2]), arr([2, 2]), arr(2))  # 0-d labels: one label
    assert result.shape == (1, WIDTH[name]) and result.flags.c_contiguous and result.flags.owndata


@pytest.mark.parametrize("name", FUNCTIONS)
def test_labels_in_memory_order(name):
    labels = np.asfortranarray(arr([[1, 2], [3, 4]]))
    a = arr([1, 2, 3, 4, 4])
    expected = reference(name, a, a, labels)
    assert (getattr(kx, name)(a, a, labels) == expected).all()
    assert expected[:, 0].tolist() == [1, 1, 1, 2]  # rows follow 1, 3, 2, 4


@pytest.mark.parametrize("name", FUNCTIONS)
def test_non_contiguous_labels_fail_in_multiclass_and_restore_flags(name, InternalFailure, capfd):
    a, p = arr([1, 2, 3]), arr([1, 2, 3])
    labels = arr([1, 0, 2, 0])[::2]
    with pytest.raises(InternalFailure) as info:
        getattr(kx, name)(a, p, labels)
    assert "not contiguous" in info.value.args[0]
    assert "src/multiclass.cpp:" in capfd.readouterr().err
    assert a.flags.writeable and p.flags.writeable and labels.base.flags.writeable


@pytest.mark.parametrize("name", FUNCTIONS)
def test_unsupported_dtype_restores_flags(name):
    a = arr([1, 2])
    labels32 = arr([1, 2], np.int32)
    with pytest.raises(TypeError, match="^Unsupported numpy dtype$"):
        getattr(kx, name)(a, a, labels32)
    assert a.flags.writeable and labels32.flags.writeable


@pytest.mark.parametrize("name", FUNCTIONS)
def test_labels_whose_confusion_matrix_cannot_be_had_still_count(name):
    a = arr([1, 2])
    huge = np.arange(1 << 21, dtype=np.int64)  # a 32 TiB confusion matrix
    result = getattr(kx, name)(a, a, huge)
    assert result.shape == (1 << 21, WIDTH[name]) and result.dtype == np.uint64 and result.flags.c_contiguous
    assert np.flatnonzero(result.any(axis=1)).tolist() == [1, 2] and (result[1:3] == 1).all()
    assert a.flags.writeable and huge.flags.writeable


def reference_without_table(name, actual, pred, labels):
    """The per-label sums from the label positions of the pairs, in NumPy and
    without an n x n table: each value at the last position of its label,
    pairs with a value that is no label dropped."""
    a, p = np.ravel(actual), np.ravel(pred)
    k = min(a.size, p.size)
    flat = np.ravel(labels, order="K")
    n = flat.size
    distinct, first_from_end = np.unique(flat[::-1], return_index=True)
    last = n - 1 - first_from_end

    def positions(values):
        at = np.minimum(np.searchsorted(distinct, values), distinct.size - 1)
        return np.where(distinct[at] == values, last[at], -1)

    i, j = positions(a[:k]), positions(p[:k])
    keep = (i >= 0) & (j >= 0)
    i, j = i[keep], j[keep]
    diagonal = np.bincount(i[i == j], minlength=n)
    columns = {"_precision": [diagonal, np.bincount(j, minlength=n)],
               "_recall": [diagonal, np.bincount(i, minlength=n)],
               "_f1_score": [diagonal, np.bincount(j, minlength=n), np.bincount(i, minlength=n)]}[name]
    return np.stack(columns, axis=1).astype(np.uint64)


def many_labels(kind, rng):
    """2 * 10^5 labels with repeats, and a pool of values of which some are no label."""
    if kind == "int64 spread wide":
        labels = rng.integers(-(2**62), 2**62, 200_000)
        pool = np.concatenate([labels, rng.integers(-(2**62), 2**62, 20_000)])
    elif kind == "int32 in a range":
        labels = rng.integers(-150_000, 150_000, 200_000).astype(np.int32)
        pool = np.arange(-160_000, 160_000, dtype=np.int32)
    else:  # int16: far more labels than values, so most are repeats
        labels = rng.integers(-30_000, 30_000, 200_000).astype(np.int16)
        pool = np.arange(-(2**15), 2**15 - 1, dtype=np.int16)
    labels[-1000:] = labels[:1000]  # repeats count at their last position
    return labels, pool


@pytest.mark.parametrize("kind", ["int64 spread wide", "int32 in a range", "int16 with repeats"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_many_labels_with_repeats_and_values_outside(name, kind):
    rng = np.random.default_rng(len(kind))
    labels, pool = many_labels(kind, rng)
    a = rng.choice(pool, 1_000_000)
    p = np.where(rng.random(1_000_003) < 0.5, np.resize(a, 1_000_003), rng.choice(pool, 1_000_003))
    result = getattr(kx, name)(a, p, labels)
    expected = reference_without_table(name, a, p, labels)
    assert result.shape == expected.shape
    differ = np.flatnonzero((result != expected).any(axis=1))
    assert differ.size == 0, f"rows {differ[:5]}: {result[differ[:5]]} != {expected[differ[:5]]}"
    assert not result[:1000].any()  # these labels are listed again at the end


@settings(max_examples=200, deadline=None)
@given(labelled_cases(max_side=6), st.sampled_from(FUNCTIONS))
def test_matches_reference(case, name):
    result = getattr(kx, name)(*case)
    expected = reference(name, *case)
    assert result.dtype == np.uint64 and result.shape == expected.shape
    assert (result == expected).all(), f"\n{result}\n!=\n{expected}"


@settings(max_examples=100, deadline=None)
@given(labelled_cases(max_side=6))
def test_f1_columns_one_and_two_sum_to_the_counted_pairs(case):
    result = kx._f1_score(*case)
    assert result[:, 1].sum() == result[:, 2].sum() == kx._confusion_matrix(*case).sum()
    assert (result[:, 0] <= result[:, 1]).all() and (result[:, 0] <= result[:, 2]).all()


@pytest.mark.parametrize("size", [20_003, 200_003])
@pytest.mark.parametrize("dtype", ELEMENT_TYPES)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_few_labels_of_every_element_type_with_values_outside(name, dtype, size):
    """The scratch tables and the byte-pair histograms, folded into the sums."""
    a, p, labels = few_labels_and_values_outside(dtype, size)
    result = getattr(kx, name)(a, p, labels)
    assert (result == reference_without_table(name, a, p, labels)).all()
