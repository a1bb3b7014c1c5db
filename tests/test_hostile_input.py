"""Hostile calls, generated: any objects for any argument, every element type in
both byte orders, odd layouts and views, any mix of positionals and keywords.
Each call must give exactly the outcome worked out for it, its argument errors
in the fixed wording of CPython's calling convention, and leave its inputs
untouched."""
import array
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import _kestrix_ext as kx

from expected import NAMES, NATIVE_TYPES, PARAMETERS, mismatch, outcome
from conftest import HAS_33_AXES

# Per function; set KESTRIX_HOSTILE_EXAMPLES for a longer search.
EXAMPLES = int(os.environ.get("KESTRIX_HOSTILE_EXAMPLES", 400))

# Type codes with their own type number that NumPy still counts as the same
# type: long long is int64 on the platforms the module supports.
ALIASES = {np.dtype(np.int64): [np.dtype("q")], np.dtype(np.uint64): [np.dtype("Q")]}
SWAPPED_TYPES = [t.newbyteorder() for t in NATIVE_TYPES if t.itemsize > 1]
OTHER_TYPES = [np.dtype(t) for t in ("f2", "f8", "c8", "U2", "S3", "M8[s]", "m8[ns]", "V8", "O")] + [
    np.dtype([("a", "<i8")]), np.dtype(np.int64, metadata={"unit": "label"})]


class Sub(np.ndarray):
    pass


class ArrayLike:
    """Converts to an array, but is none."""

    def __array__(self, dtype=None, copy=None):
        return np.arange(3)


class Hostile:
    """Fails at anything that is asked of it."""

    def __getattr__(self, name):
        raise RuntimeError(name)

    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __index__(self):
        raise RuntimeError("index")

    def __len__(self):
        raise RuntimeError("len")

    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("array")


def _matrix():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix([[1, 2], [2, 1]])


ODD_OBJECTS = [None, Ellipsis, NotImplemented, object(), ArrayLike(), Hostile(), np, len, int, np.ndarray,
               np.int64(3), np.bool_(True), np.float64(1.5), np.dtype(np.int64), memoryview(b"ab"),
               array.array("q", [1, 2]), bytearray(b"\x00\x01"), range(3), slice(1), np.ma.masked,
               _matrix(), np.ma.masked_array([1, 2, 2], mask=[0, 1, 0]),
               np.array([1, 2], np.int64).view(Sub)]

python_objects = st.one_of(
    # by index: some versions of hypothesis hash what sampled_from offers, and Hostile refuses
    st.integers(0, len(ODD_OBJECTS) - 1).map(ODD_OBJECTS.__getitem__), st.booleans(), st.integers(), st.floats(), st.complex_numbers(),
    st.text(max_size=3), st.binary(max_size=3), st.lists(st.integers(-3, 3), max_size=4),
    st.tuples(st.integers(), st.none()), st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.frozensets(st.integers(-3, 3), max_size=3))

shapes = hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=4)


def everywhere(array):
    return (slice(None, None, -1),) * array.ndim


LAYOUTS = {
    "c": lambda a: a,
    "fortran": np.asfortranarray,
    "reversed": lambda a: a[everywhere(a)],
    "stepped": lambda a: np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a,
    "transposed": lambda a: a.T,
    "broadcast": lambda a: np.broadcast_to(a, (2,) + a.shape),     # zero strides, read-only
    "read-only": lambda a: _frozen(a.copy()),
    "subclass": lambda a: a.view(Sub),
    "masked": lambda a: np.ma.masked_array(a, mask=np.zeros(a.shape, bool)),
    "huge view": lambda a: np.broadcast_to(a.reshape(-1)[:1], (1 << 45,)) if a.size else a,
    "unaligned": lambda a: _unaligned(a),
    # no elements, but axes whose product is near the signed 64-bit limit
    "huge empty": lambda a: np.empty(((1 << 62) // a.itemsize, 1, 0), a.dtype),
}
if HAS_33_AXES:
    LAYOUTS["33 axes"] = lambda a: a.reshape((1,) * 33 + a.shape)  # too many, except as labels


def _unaligned(a):
    if a.dtype.kind not in "biu":
        return a
    result = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    result[...] = a
    return result


def _frozen(a):
    a.flags.writeable = False
    return a


@st.composite
def typed_arrays(draw, dtype, pool):
    """An array of the type with values from the pool, in one of the layouts."""
    if dtype == np.bool_ and draw(st.integers(0, 4)) == 0:
        # bool bytes other than 0 and 1: NumPy makes them only through views
        base = draw(hnp.arrays(np.uint8, draw(shapes), elements=st.sampled_from([0, 1, 2, 255])))
        result = base.view(np.bool_)
    elif dtype.kind in "biu":
        result = draw(hnp.arrays(dtype, draw(shapes), elements=st.sampled_from(pool)))
    elif dtype.kind == "O":
        result = np.array(draw(st.lists(st.integers(-2, 2), max_size=4)) or [0], dtype=object)
    else:
        result = np.zeros(draw(shapes), dtype)
    layout = draw(st.sampled_from(list(LAYOUTS)))
    event(f"layout {layout}")
    return LAYOUTS[layout](result)


@st.composite
def value_pools(draw, dtype):
    if dtype.kind == "b":
        return [False, True]
    info = np.iinfo(dtype)
    return draw(st.lists(st.one_of(st.integers(0, 3), st.sampled_from([int(info.min), int(info.max)]),
                                   st.integers(int(info.min), int(info.max))), min_size=1, max_size=4))


@st.composite
def argument_values(draw, count):
    """Values for the parameters: mostly arrays of one shared type, else anything."""
    choice = draw(st.integers(0, 9))
    if choice < 7:
        dtype = draw(st.sampled_from(NATIVE_TYPES if choice < 6 else SWAPPED_TYPES))
        pool = draw(value_pools(dtype))
        # Arrays of one type may still differ in type code: 'q' is int64 too.
        spellings = [dtype] + ALIASES.get(dtype, [])
        values = [draw(typed_arrays(draw(st.sampled_from(spellings)), pool)) for _ in range(count)]
        if count >= 2 and draw(st.integers(0, 5)) == 0:
            values[1] = values[0]  # one array object as two arguments
        if count == 3 and draw(st.integers(0, 20)) == 0:
            values[2] = np.zeros(1 << 21, dtype)  # labels whose table cannot be had
        return values
    anything = st.one_of(python_objects, st.sampled_from(NATIVE_TYPES + SWAPPED_TYPES + OTHER_TYPES).flatmap(
        lambda t: value_pools(t).flatmap(lambda pool: typed_arrays(t, pool)) if t.kind in "biu"
        else typed_arrays(t, [0])))
    return [draw(anything) for _ in range(count)]


KEYWORD_NAMES = ["actual", "pred", "labels", "arr", "Actual", "ARR", "label", "x", "_", "prédiction", "a\udc80b"]


@st.composite
def calls(draw, name):
    """(positionals, keywords): valid mixes most of the time, else surplus,
    missing, repeated and unexpected ones, keywords in any order."""
    parameters = PARAMETERS[name]
    n = len(parameters)
    values = draw(argument_values(n + 1))
    if draw(st.integers(0, 3)) > 0:
        k = draw(st.integers(0, n))
        keywords = list(parameters[k:])
    else:
        k = draw(st.integers(0, n + 2))
        keywords = [p for p in parameters if draw(st.integers(0, 4)) == 0 or (p not in parameters[:k]
                                                                             and draw(st.booleans()))]
        keywords += draw(st.lists(st.sampled_from(KEYWORD_NAMES), max_size=2))
    keywords = draw(st.permutations(list(dict.fromkeys(keywords))))
    args = tuple(values[i % len(values)] for i in range(k))
    kwargs = {keyword: values[parameters.index(keyword)] if keyword in parameters else values[-1]
              for keyword in keywords}
    return args, kwargs


def snapshot(value):
    if not isinstance(value, np.ndarray):
        return None
    # The base class's own method: subclasses may fill, mask or refuse.
    contents = np.ndarray.tobytes(value) if value.nbytes < (1 << 24) else None
    return value.flags.writeable, contents


@pytest.mark.parametrize("name", NAMES)
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                       HealthCheck.data_too_large])
@given(data=st.data())
def test_hostile_call_gives_its_outcome_and_leaves_inputs_as_they_were(name, data, InternalFailure):
    args, kwargs = data.draw(calls(name), label="call")
    want = outcome(name, args, kwargs)
    event(f"outcome {want.message if want.message == 'Unsupported numpy dtype' else want.kind}")
    inputs = [*args, *kwargs.values()]
    before = [snapshot(value) for value in inputs]
    problem = mismatch(name, want, lambda: getattr(kx, name)(*args, **kwargs), InternalFailure)
    assert problem is None, problem
    after = [snapshot(value) for value in inputs]
    changed = [i for i, (b, a) in enumerate(zip(before, after)) if b != a]
    assert not changed, f"inputs {changed} changed: writeable bit or contents"

