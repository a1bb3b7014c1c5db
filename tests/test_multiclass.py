"""`_precision`, `_recall` and `_f1_score` against the confusion matrix's
diagonal, column sums and row sums."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _kestrix_ext as kx

from conftest import labelled_cases, reference_confusion_matrix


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
def test_unsupported_and_memory_errors_restore_flags(name):
    a = arr([1, 2])
    labels32 = arr([1, 2], np.int32)
    with pytest.raises(TypeError, match="^Unsupported numpy dtype$"):
        getattr(kx, name)(a, a, labels32)
    huge = np.arange(1 << 21, dtype=np.int64)  # a 32 TiB confusion matrix
    with pytest.raises(MemoryError):
        getattr(kx, name)(a, a, huge)
    assert a.flags.writeable and labels32.flags.writeable and huge.flags.writeable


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
