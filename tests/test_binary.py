"""The binary counts: the sum of actual * pred (in the element type, wrapping,
broadcast) and the sums of each input, exact as Python ints."""

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import _kestrix_ext as kx

from conftest import ELEMENT_TYPES, INTEGER_TYPES, PAIR_LAYOUTS, TWO, pair_in_layout, ticks_beside

precision = kx._binary_precision_reqs
recall = kx._binary_recall_reqs
f1 = kx._binary_f1_score_reqs


def wrap(value, dtype):
    """value modulo 2^w, read as signed for the signed types."""
    info = np.iinfo(dtype)
    bits = np.dtype(dtype).itemsize * 8
    value %= 1 << bits
    return value - (1 << bits) if value > info.max else value


def as_ints(array):
    """The elements as Python ints; a bool byte other than 0 counts as 1."""
    array = np.asarray(array)
    if array.dtype == np.bool_:
        array = (array.view(np.uint8) != 0).astype(np.uint8)
    return array


def reference(name, actual, pred):
    a, p = as_ints(actual), as_ints(pred)
    ab, pb = np.broadcast_arrays(a, p)
    dtype = a.dtype
    product = sum(wrap(int(x) * int(y), dtype) for x, y in zip(ab.ravel().tolist(), pb.ravel().tolist()))
    sum_a = sum(int(x) for x in a.ravel().tolist())
    sum_p = sum(int(x) for x in p.ravel().tolist())
    return {"_binary_precision_reqs": (product, sum_p, 0),
            "_binary_recall_reqs": (product, sum_a, 0),
            "_binary_f1_score_reqs": (product, sum_p, sum_a)}[name]


def check_all(actual, pred):
    for name in TWO:
        result = getattr(kx, name)(actual, pred)
        assert type(result) is tuple and all(type(item) is int for item in result)
        assert result == reference(name, actual, pred), name


u8 = lambda values: np.array(values, np.uint8)  # noqa: E731
M64 = 2**64 - 1


@pytest.mark.parametrize("fn, actual, pred, expected", [
    (precision, u8([1, 0, 1, 1, 0]), u8([1, 1, 0, 1, 1]), (2, 4, 0)),
    (recall, u8([1, 0, 1, 1, 0]), u8([1, 1, 0, 1, 1]), (2, 3, 0)),
    (f1, u8([1, 0, 1, 1, 0]), u8([1, 1, 0, 1, 1]), (2, 4, 3)),
    # the product runs over the broadcast (3, 3), the sums over each input's own three elements
    (precision, u8([[1], [0], [1]]), u8([1, 1, 1]), (6, 3, 0)),
    (recall, u8([[1], [0], [1]]), u8([1, 1, 1]), (6, 2, 0)),
    (f1, u8([[1], [0], [1]]), u8([1, 1, 1]), (6, 3, 2)),
    (precision, u8([]), u8([1]), (0, 1, 0)),
    (f1, u8([]), u8([]), (0, 0, 0)),
    (f1, np.zeros((0, 3), np.int32), np.zeros((0, 3), np.int32), (0, 0, 0)),
    (f1, np.array(1, np.uint8), u8([1, 1, 1]), (3, 3, 1)),
    (f1, np.array(3, np.int16), np.array(-5, np.int16), (-15, -5, 3)),
    (precision, u8([16]), u8([16]), (0, 16, 0)),
    (precision, np.array([-128], np.int8), np.array([-1], np.int8), (-128, -1, 0)),
    (f1, np.array([-128], np.int8), np.array([-1], np.int8), (-128, -1, -128)),
    (precision, np.array([100], np.int8), np.array([2], np.int8), (-56, 2, 0)),
    (precision, np.array([-1, 2], np.int64), np.array([3, -4], np.int64), (-11, -1, 0)),
    (precision, np.array([M64, M64], np.uint64), np.array([1, 1], np.uint64), (2**65 - 2, 2, 0)),
    (recall, np.array([M64, M64], np.uint64), np.array([1, 0], np.uint64), (M64, 2 * M64, 0)),
    (precision, np.array([2**32], np.uint64), np.array([2**32], np.uint64), (0, 2**32, 0)),
    (precision, np.array([2, -3], np.int16), np.array([5, 1], np.int16), (7, 6, 0)),
    (precision, np.array([True, False, True]), np.array([True, True, False]), (1, 2, 0)),
    (precision, np.array([True, False, True, True]), np.array([True, True, False, False]), (1, 2, 0)),
    (recall, np.array([True, False, True, True]), np.array([True, True, False, False]), (1, 3, 0)),
    (f1, np.array([True, False, True, True]), np.array([True, True, False, False]), (1, 2, 3)),
    (precision, np.array([[True], [True]]), np.array([True, False]), (2, 1, 0)),
    (f1, np.array([[True], [True]]), np.array([True, False]), (2, 1, 2)),
])
def test_documented_examples(fn, actual, pred, expected):
    assert fn(actual, pred) == expected


def test_bool_byte_other_than_one_counts_as_one():
    raw = u8([2, 0])
    assert precision(raw.view(np.bool_), raw.view(np.bool_)) == (1, 1, 0)
    assert precision(raw, raw) == (4, 2, 0)
    odd = np.array([0, 1, 2, 128, 255] * 100, np.uint8).view(np.bool_)
    assert f1(odd, odd[::-1].copy()) == (300, 400, 400)


SHAPE_PAIRS = [
    ((7,), (7,)),
    ((3, 4), (3, 4)),
    ((5, 1), (4,)),
    ((4,), (5, 1)),
    ((2, 1, 3), (4, 1)),
    ((1, 3), (2, 1, 1)),
    ((), (2, 3)),
    ((2, 3), ()),
    ((), ()),
    ((0, 3), (1, 3)),
    ((2, 0), (2, 1)),
]


@pytest.mark.parametrize("shapes", SHAPE_PAIRS, ids=str)
@pytest.mark.parametrize("dtype", ELEMENT_TYPES, ids=lambda t: np.dtype(t).name)
def test_random_values_over_broadcast_shapes(dtype, shapes):
    rng = np.random.default_rng([ELEMENT_TYPES.index(dtype), SHAPE_PAIRS.index(shapes)])
    arrays = []
    for shape in shapes:
        if dtype is np.bool_:
            arrays.append(rng.integers(0, 256, size=shape, dtype=np.uint8).view(np.bool_))
        else:
            info = np.iinfo(dtype)
            values = rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
            values.flat[:2] = [info.min, info.max][: values.size]
            arrays.append(values)
    check_all(*arrays)


LAYOUTS = {
    "fortran": lambda x: np.asfortranarray(x),
    "reversed": lambda x: x[::-1, ::-1],
    "stepped": lambda x: np.repeat(x, 3, axis=1)[:, ::3],
    "transposed": lambda x: x.T,
    "broadcast view": lambda x: np.broadcast_to(x[:1], x.shape),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint16, np.int32, np.int64, np.uint64],
                         ids=lambda t: np.dtype(t).name)
def test_layouts_give_the_sums_of_the_row_major_copy(layout, dtype):
    rng = np.random.default_rng(3)
    info = np.iinfo(np.uint8 if dtype is np.bool_ else dtype)
    base = rng.integers(info.min, info.max, size=(6, 5), dtype=np.uint8 if dtype is np.bool_ else dtype,
                        endpoint=True)
    if dtype is np.bool_:
        base = base.view(np.bool_)
    actual = LAYOUTS[layout](base)
    pred = np.ascontiguousarray(actual[::-1])
    for name in TWO:
        fn = getattr(kx, name)
        assert fn(actual, pred) == fn(np.ascontiguousarray(actual), pred) == reference(name, actual, pred)
    # one operand in an unusual layout broadcast against a row
    check_all(actual, np.ascontiguousarray(actual[:1]))


@pytest.mark.parametrize("layout", PAIR_LAYOUTS)
@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint16, np.int64], ids=lambda t: np.dtype(t).name)
def test_pairs_of_one_layout_give_the_sums_of_their_row_major_copies(layout, dtype):
    seed = [ELEMENT_TYPES.index(dtype), list(PAIR_LAYOUTS).index(layout)]
    info = np.iinfo(np.uint8 if dtype is np.bool_ else dtype)
    actual, pred = pair_in_layout(layout, dtype, seed, low=info.min, high=info.max)
    check_all(actual, pred)
    check_all(actual, actual)


# Long enough to pass the lengths over which partial sums are kept in machine
# words (256 and 65536 elements) several times.
LONG = 3 * 65536 + 7


@pytest.mark.parametrize("dtype", INTEGER_TYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("which", ["min", "max", "mixed"])
def test_extreme_values_over_long_runs_stay_exact(dtype, which):
    info = np.iinfo(dtype)
    if which == "mixed":
        a = np.full(LONG, info.min, dtype)
        p = np.full(LONG, info.max, dtype)
    else:
        a = p = np.full(LONG, getattr(info, which), dtype)
    x, y = int(a[0]), int(p[0])
    assert f1(a, p) == (LONG * wrap(x * y, dtype), LONG * y, LONG * x)
    # broadcast both ways: long rows with a repeated operand, and many short rows
    col, row = a.reshape(-1, 1), p[:3]
    assert f1(col, row) == (3 * LONG * wrap(x * y, dtype), 3 * y, LONG * x)
    assert recall(a[:3].reshape(3, 1), p.reshape(1, -1)) == (3 * LONG * wrap(x * y, dtype), 3 * x, 0)


def test_uint64_sums_pass_two_to_the_64_and_signed_sums_go_negative():
    big = np.full(1000, M64, np.uint64)
    assert f1(big, big) == (1000, 1000 * M64, 1000 * M64)
    low = np.full(1000, -2**63, np.int64)
    assert recall(low, low) == (0, -1000 * 2**63, 0)


@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_matches_exact_reference(data):
    dtype = data.draw(st.sampled_from(ELEMENT_TYPES))
    shapes = data.draw(hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=0, max_dims=4, max_side=5))
    arrays = []
    for shape in shapes.input_shapes:
        if dtype is np.bool_:
            raw = data.draw(hnp.arrays(np.uint8, shape, elements=st.sampled_from([0, 1, 2, 255])))
            arrays.append(raw.view(np.bool_))
        else:
            info = np.iinfo(dtype)
            arrays.append(data.draw(hnp.arrays(dtype, shape, elements=st.integers(int(info.min), int(info.max)))))
    check_all(*arrays)


def _flags(*arrays):
    return [a.flags.writeable for a in arrays]


@pytest.mark.parametrize("shapes", [((3,), (4,)), ((0,), (3,)), ((2, 3), (3, 2)), ((2, 2, 4), (3, 1)),
                                    # no more than 2^63 - 1 elements, counting only non-zero lengths
                                    ((2**60, 1, 0), (1, 16, 0))], ids=str)
@pytest.mark.parametrize("dtype", [np.int32, np.bool_], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("name", TWO)
def test_shapes_that_cannot_broadcast_fail_internally_and_restore_flags(name, dtype, shapes, InternalFailure):
    a = np.zeros(shapes[0], dtype)
    p = np.ones(shapes[1], dtype)
    p.flags.writeable = False
    with pytest.raises(InternalFailure) as info:
        getattr(kx, name)(a, p)
    assert len(info.value.args) == 1 and info.value.args[0].endswith("incompatible shapes")
    assert _flags(a, p) == [True, False]
    # the interpreter lock is back and the next call works
    assert getattr(kx, name)(a[..., :0], a[..., :0])[0] == 0


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 1 has at most 32 axes")
def test_too_many_axes_in_the_second_input_frees_the_first_copy(InternalFailure):
    a = np.ones(3, np.int64)
    p = np.ones((1,) * 33, np.int64)
    with pytest.raises(InternalFailure) as info:
        f1(a, p)
    assert info.value.args == ("Only dimensionalities of up to 32 are supported",)
    assert _flags(a, p) == [True, True]


@pytest.mark.parametrize("actual, pred", [
    (np.zeros(2, np.bool_), np.zeros(2, np.uint8)),
    (np.zeros(2, np.int32), np.zeros(2, np.int64)),
    (np.zeros(2, np.int64), [0, 1]),
    ([0, 1], np.zeros(2, np.int64)),
    (None, np.zeros(2, np.int64)),
    (np.zeros(2, np.int64), np.int64(1)),
    (np.zeros(2), np.zeros(2)),
    (np.zeros(2, np.uint8), np.zeros(2, np.float32)),
])
@pytest.mark.parametrize("name", TWO)
def test_unsupported_inputs_raise_type_error_and_restore_flags(name, actual, pred):
    read_only = [x for x in (actual, pred) if isinstance(x, np.ndarray)][:1]
    for x in read_only:
        x.flags.writeable = False
    with pytest.raises(TypeError) as info:
        getattr(kx, name)(actual, pred)
    assert info.value.args == ("Unsupported numpy dtype",)
    for x in (actual, pred):
        if isinstance(x, np.ndarray):
            assert x.flags.writeable == all(x is not y for y in read_only)


@pytest.mark.parametrize("name", TWO)
def test_same_array_twice(name):
    a = np.array([[2, -3], [4, 1]], np.int16)
    assert getattr(kx, name)(a, a) == reference(name, a, a)
    assert a.flags.writeable
    a.flags.writeable = False
    assert getattr(kx, name)(a, a) == reference(name, a, a)
    assert not a.flags.writeable


def test_other_threads_run_while_the_product_is_summed():
    # Small inputs whose broadcast product has 10^8 elements: the call is
    # almost all kernel, which runs without the interpreter lock.
    n = 10_000
    a = np.arange(n, dtype=np.int64).reshape(n, 1)
    p = np.arange(n, dtype=np.int64)
    result, during, elapsed = ticks_beside(lambda: f1(a, p))
    total = n * (n - 1) // 2
    assert result == (total * total, total, total)
    assert during > 1000, f"the other thread ticked only {during} times in {elapsed:.3f} s"
