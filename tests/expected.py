"""What any call of the module must give, worked out in plain Python and NumPy:
the binding errors in their fixed wording, the element-type rule, the failures and the counts."""
import math

import numpy as np

PARAMETERS = {
    "_confusion_matrix": ("actual", "pred", "labels"),
    "_precision": ("actual", "pred", "labels"),
    "_recall": ("actual", "pred", "labels"),
    "_f1_score": ("actual", "pred", "labels"),
    "_binary_precision_reqs": ("actual", "pred"),
    "_binary_recall_reqs": ("actual", "pred"),
    "_binary_f1_score_reqs": ("actual", "pred"),
    "_unique": ("arr",),
}
NAMES = list(PARAMETERS)
COUNT_TABLE_FUNCTIONS = NAMES[:4]
BINARY_FUNCTIONS = NAMES[4:7]

NATIVE_TYPES = [np.dtype(t) for t in (np.bool_, np.int8, np.int16, np.int32, np.int64,
                                       np.uint8, np.uint16, np.uint32, np.uint64)]

DIMENSIONS_MESSAGE = "Only dimensionalities of up to 32 are supported"
# Anything at or beyond this many bytes cannot be had on the machines the
# suite runs on; every input the tests make is far from it on either side.
UNALLOCATABLE_BYTES = 1 << 41


def _name_list(names):
    quoted = [f"'{name}'" for name in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def bind(name, args, kwargs):
    """(bound arguments in parameter order, None), or (None, the module's TypeError message).

    The wording is fixed, whatever the running interpreter says: CPython's
    calling convention, except that surplus positionals are counted before any
    keyword is looked at, "positional arguments" stays plural for one
    parameter, a keyword that has no UTF-8 form shows each lone surrogate as
    three U+FFFD, and no "Did you mean" hint (CPython's since 3.13) follows an
    unexpected keyword."""
    parameters = PARAMETERS[name]
    full_name = f"{name}()"
    if len(args) > len(parameters):
        return None, f"{full_name} takes {len(parameters)} positional arguments but {len(args)} were given"
    slots = dict(zip(parameters, args))
    for keyword, value in kwargs.items():
        if keyword not in parameters:
            shown = keyword.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
            return None, f"{full_name} got an unexpected keyword argument '{shown}'"
        if keyword in slots:
            return None, f"{full_name} got multiple values for argument '{keyword}'"
        slots[keyword] = value
    missing = [parameter for parameter in parameters if parameter not in slots]
    if missing:
        word = "argument" if len(missing) == 1 else "arguments"
        return None, f"{full_name} missing {len(missing)} required positional {word}: {_name_list(missing)}"
    return tuple(slots[parameter] for parameter in parameters), None


class Outcome:
    """One expected outcome: a result, or an exception class with a test of its message."""

    def __init__(self, kind, value=None, message=None, match="equals"):
        self.kind, self.value, self.message, self.match = kind, value, message, match

    def __repr__(self):
        return f"Outcome({self.kind}, {self.message or self.value!r})"

    def message_fits(self, text):
        if self.match == "equals":
            return text == self.message
        if self.match == "contains":
            return self.message in text
        return text.endswith(self.message)


def result(value):
    return Outcome("result", value)


def type_error(message):
    return Outcome("TypeError", message=message)


def internal(message, match="equals"):
    return Outcome("internal", message=message, match=match)


MEMORY = Outcome("MemoryError")
UNSUPPORTED = type_error("Unsupported numpy dtype")


def element_type(arrays):
    """The one element type that fits every argument, or None."""
    for dtype in NATIVE_TYPES:
        if all(isinstance(a, np.ndarray) and a.dtype == dtype for a in arrays):
            return dtype
    return None


def plain(array):
    """The values as a base-class array; bool bytes other than 0 count as True."""
    array = np.asarray(array).view(np.ndarray)
    if array.dtype == np.bool_:
        array = array.view(np.uint8) != 0
    return array


def copy_outcome(array):
    """The failure of copying one input, or None when the copy can be made."""
    if array.ndim > 32:
        return internal(DIMENSIONS_MESSAGE)
    if array.size * array.itemsize >= UNALLOCATABLE_BYTES:
        return MEMORY
    return None


def counted_pairs(actual, pred, labels):
    """(n, the label positions (i, j) of every pair whose values are both
    labels), pairing up to the shorter input, a label at its last position."""
    a, p = plain(actual).ravel(), plain(pred).ravel()
    k = min(a.size, p.size)
    flat = plain(labels).ravel(order="K")
    position = {v: i for i, v in enumerate(flat.tolist())}
    pairs = [(position[x], position[y]) for x, y in zip(a[:k].tolist(), p[:k].tolist())
             if x in position and y in position]
    return flat.size, pairs


def confusion_matrix(actual, pred, labels):
    n, pairs = counted_pairs(actual, pred, labels)
    table = np.zeros((n, n), np.uint64)
    for i, j in pairs:
        table[i, j] += 1
    return table


def per_label(name, actual, pred, labels):
    """The diagonal and column or row sums of the confusion matrix, counted
    without it: a labels array of any length has its exact counts."""
    n, pairs = counted_pairs(actual, pred, labels)
    diagonal, column_sums, row_sums = (np.zeros(n, np.uint64) for _ in range(3))
    for i, j in pairs:
        diagonal[i] += i == j
        column_sums[j] += 1
        row_sums[i] += 1
    columns = {"_precision": [diagonal, column_sums], "_recall": [diagonal, row_sums],
               "_f1_score": [diagonal, column_sums, row_sums]}[name]
    return np.stack(columns, axis=1).reshape(n, len(columns))


def exact_sum(array):
    return sum(np.asarray(array).ravel().tolist())


def binary_counts(name, actual, pred):
    a, p = plain(actual), plain(pred)
    if a.dtype == np.bool_:
        a, p = a.astype(np.uint8), p.astype(np.uint8)
    if math.prod(np.broadcast_shapes(a.shape, p.shape)) == 0:
        product = np.zeros(0, a.dtype)  # NumPy may not make an empty array of such axes
    else:
        with np.errstate(over="ignore"):
            product = np.multiply(a, p, dtype=a.dtype)
    if name == "_binary_recall_reqs":
        return exact_sum(product), exact_sum(a), 0
    if name == "_binary_f1_score_reqs":
        return exact_sum(product), exact_sum(p), exact_sum(a)
    return exact_sum(product), exact_sum(p), 0


def body_outcome(name, bound):
    """The outcome of the body for arguments that passed binding."""
    if element_type(bound) is None:
        return UNSUPPORTED
    if name in COUNT_TABLE_FUNCTIONS:
        actual, pred, labels = bound
        for array in (actual, pred):
            failure = copy_outcome(array)
            if failure is not None:
                return failure
        if not (labels.flags.c_contiguous or labels.flags.f_contiguous):
            return internal("not contiguous", "contains")
        if name != "_confusion_matrix":
            return result(per_label(name, actual, pred, labels))
        if labels.size * labels.size * 8 >= UNALLOCATABLE_BYTES:
            return MEMORY
        return result(confusion_matrix(actual, pred, labels))
    if name in BINARY_FUNCTIONS:
        actual, pred = bound
        for array in (actual, pred):
            failure = copy_outcome(array)
            if failure is not None:
                return failure
        try:
            shape = np.broadcast_shapes(actual.shape, pred.shape)
        except ValueError:
            shape = None
        # The module also refuses a broadcast whose non-zero axis lengths
        # multiply past the signed 64-bit range, which NumPy lets through
        # when another axis is 0.
        if shape is None or math.prod(length for length in shape if length) > 2**63 - 1:
            return internal("incompatible shapes", "endswith")
        return result(binary_counts(name, actual, pred))
    (arr,) = bound
    failure = copy_outcome(arr)
    if failure is not None:
        return failure
    return result(set(plain(arr).ravel().tolist()))


def outcome(name, args, kwargs):
    bound, message = bind(name, args, kwargs)
    if bound is None:
        return type_error(message)
    return body_outcome(name, bound)


def same_result(name, got, want):
    if name == "_unique":
        return type(got) is set and {(type(v), v) for v in got} == {(type(v), v) for v in want}
    if name in BINARY_FUNCTIONS:
        return type(got) is tuple and [type(v) for v in got] == [int] * 3 and got == want
    return (type(got) is np.ndarray and got.dtype == np.uint64 and got.shape == want.shape
            and got.flags.c_contiguous and got.flags.writeable and bool((got == want).all()))


def mismatch(name, want, call, internal_failure):
    """Runs `call` and returns how its outcome differs from `want`, or None."""
    try:
        got = call()
    except internal_failure as error:
        if want.kind != "internal":
            return f"internal failure {error.args!r}, wanted {want!r}"
        if len(error.args) != 1 or not want.message_fits(error.args[0]):
            return f"internal failure {error.args!r}, wanted a message that {want.match} {want.message!r}"
        return None
    except MemoryError:
        return None if want.kind == "MemoryError" else f"MemoryError, wanted {want!r}"
    except TypeError as error:
        if want.kind != "TypeError":
            return f"TypeError {error.args!r}, wanted {want!r}"
        return None if error.args == (want.message,) else f"TypeError {error.args!r}, wanted {want.message!r}"
    except BaseException as error:  # noqa: BLE001 - nothing else may come out
        return f"{type(error).__name__} {error.args!r}, wanted {want!r}"
    if want.kind != "result":
        return f"result {got!r}, wanted {want!r}"
    return None if same_result(name, got, want.value) else f"result {got!r}, wanted {want.value!r}"
