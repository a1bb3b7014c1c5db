"""The benchmark's cases: their inputs, our function and its peers on them,
the check that every peer gives our counts, and interleaved timing."""
from __future__ import annotations

import gc
import statistics
import time
from dataclasses import dataclass, field

import numpy as np

import _kestrix_ext as kx

MULTICLASS = ("_confusion_matrix", "_precision", "_recall", "_f1_score")
BINARY = ("_binary_precision_reqs", "_binary_recall_reqs", "_binary_f1_score_reqs")
UNIQUE = ("_unique",)
FUNCTIONS = MULTICLASS + BINARY + UNIQUE

SEED = 20260

# Inputs are drawn in chunks so that a process that makes them never holds
# more than the inputs and one chunk: the peak-memory baseline relies on it.
CHUNK = 1 << 20

# Share of predictions that repeat the actual value, as a classifier would.
AGREEMENT = 0.7


def family(function: str) -> str:
    if function in MULTICLASS:
        return "multiclass"
    if function in BINARY:
        return "binary"
    if function in UNIQUE:
        return "unique"
    raise ValueError(f"no such function: {function}")


# How the value arrays of a case lie in memory.
LAYOUTS = {
    "contiguous": "contiguous",
    "fortran": "F-ordered 10 × n/10",
    "stepped": "every other element of 2n",
}


@dataclass(frozen=True)
class Case:
    """One function on one kind of input.

    `labels` is a count ("2", "10", "1000"), "wide10" (10 labels drawn from the
    whole int64 range), "distinct" (every value different; `_unique` only) or
    "0/1" (the binary functions). `layout` is one of LAYOUTS; both value
    arrays share it."""
    function: str
    dtype: str
    labels: str
    size: int
    layout: str = "contiguous"

    def describe(self) -> str:
        text = f"{self.function} {self.dtype} labels={self.labels} n={self.size:.0e}"
        return text if self.layout == "contiguous" else f"{text} {self.layout}"

    def as_dict(self) -> dict:
        return {"function": self.function, "dtype": self.dtype, "labels": self.labels, "size": self.size,
                "layout": self.layout}


# ---- inputs -------------------------------------------------------------

def make_labels(dtype: np.dtype, spec: str, rng: np.random.Generator) -> np.ndarray:
    if spec == "0/1":
        return np.array([0, 1]).astype(dtype)
    if spec == "wide10":
        info = np.iinfo(dtype)
        labels = np.empty(0, dtype)
        while labels.size < 10:
            drawn = rng.integers(info.min, info.max, size=10, dtype=dtype, endpoint=True)
            labels = np.unique(np.concatenate([labels, drawn]))[:10]
        return np.sort(labels)
    n = int(spec)
    if dtype != np.bool_ and n - 1 > np.iinfo(dtype).max:
        raise ValueError(f"{n} labels do not fit in {dtype}")
    return np.arange(n).astype(dtype)


def draw_pairs(labels: np.ndarray, size: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    actual = np.empty(size, labels.dtype)
    pred = np.empty(size, labels.dtype)
    for start in range(0, size, CHUNK):
        stop = min(size, start + CHUNK)
        k = stop - start
        actual[start:stop] = labels[rng.integers(0, labels.size, k)]
        guess = labels[rng.integers(0, labels.size, k)]
        pred[start:stop] = np.where(rng.random(k) < AGREEMENT, actual[start:stop], guess)
    return actual, pred


def all_distinct(size: int, rng: np.random.Generator) -> np.ndarray:
    # Multiplying by an odd constant is a bijection modulo 2**64, so the values
    # stay distinct while they spread over the whole int64 range.
    values = np.empty(size, np.int64)
    multiplier = np.uint64(0x9E3779B97F4A7C15)
    for start in range(0, size, CHUNK):
        stop = min(size, start + CHUNK)
        values[start:stop] = (np.arange(start, stop, dtype=np.uint64) * multiplier).view(np.int64)
    rng.shuffle(values)
    return values


def lay_out(case: Case, *arrays) -> tuple:
    if case.layout == "contiguous":
        return arrays
    if case.layout == "fortran":
        if case.size % 10:
            raise ValueError("F-ordered inputs need a size divisible by 10")
        return tuple(np.asfortranarray(a.reshape(10, case.size // 10)) for a in arrays)
    if case.layout == "stepped":
        return tuple(a[::2] for a in arrays)
    raise ValueError(f"no such layout: {case.layout}")


def make_inputs(case: Case) -> tuple:
    """The positional arguments of our function for the case; labels sorted."""
    rng = np.random.default_rng(SEED)
    dtype = np.dtype(case.dtype)
    kind = family(case.function)
    if kind == "unique" and case.labels == "distinct":
        if dtype != np.int64:
            raise ValueError("all-distinct inputs are int64")
        return (all_distinct(case.size, rng),)
    labels = make_labels(dtype, case.labels, rng)
    actual, pred = lay_out(case, *draw_pairs(labels, case.size * (2 if case.layout == "stepped" else 1), rng))
    if kind == "multiclass":
        return actual, pred, labels
    if kind == "binary":
        return actual, pred
    return (actual,)


def label_count(case: Case) -> int:
    if case.labels == "0/1":
        return 2
    if case.labels == "wide10":
        return 10
    if case.labels == "distinct":
        return case.size
    return int(case.labels)


# ---- peers --------------------------------------------------------------

def numpy_confusion_matrix(actual, pred, labels):
    # The labels of every case are sorted, so searchsorted gives each value's
    # position; every value is a label, so no value needs dropping.
    n = labels.size
    rows = np.searchsorted(labels, actual)
    columns = np.searchsorted(labels, pred)
    rows *= n
    rows += columns
    return np.bincount(rows, minlength=n * n).reshape(n, n)


def bincount_confusion_matrix(actual, pred, labels):
    # Right only for the labels 0 .. n-1, which every value is. The product
    # is taken in the inputs' own type when n * n - 1 fits it.
    n = labels.size
    if n * n - 1 > np.iinfo(actual.dtype).max:
        actual = actual.astype(np.intp)
    return np.bincount(actual * n + pred, minlength=n * n).reshape(n, n)


def contiguous_labels(case) -> bool:
    """True when the case's labels are 0 .. n-1, as the bincount idiom needs."""
    return case.labels.isdigit()


def numpy_per_label(function, confusion_matrix=numpy_confusion_matrix):
    def call(actual, pred, labels):
        m = confusion_matrix(actual, pred, labels)
        diagonal = m.diagonal()
        if function == "_precision":
            columns = (diagonal, m.sum(axis=0))
        elif function == "_recall":
            columns = (diagonal, m.sum(axis=1))
        else:
            columns = (diagonal, m.sum(axis=0), m.sum(axis=1))
        return np.stack(columns, axis=1)
    return call


def numpy_binary(function):
    wants_pred = function != "_binary_recall_reqs"
    wants_actual = function != "_binary_precision_reqs"

    def call(actual, pred):
        if actual.dtype == np.bool_:
            product = np.count_nonzero(actual & pred)
            pred_sum = np.count_nonzero(pred) if wants_pred else 0
            actual_sum = np.count_nonzero(actual) if wants_actual else 0
        else:
            product = int(actual @ pred)
            pred_sum = int(pred.sum()) if wants_pred else 0
            actual_sum = int(actual.sum()) if wants_actual else 0
        if function == "_binary_precision_reqs":
            return product, pred_sum, 0
        if function == "_binary_recall_reqs":
            return product, actual_sum, 0
        return product, pred_sum, actual_sum
    return call


def sklearn_confusion_matrix(actual, pred, labels):
    from sklearn.metrics import confusion_matrix
    return confusion_matrix(actual, pred, labels=labels)


def sklearn_scores(actual, pred, labels):
    from sklearn.metrics import precision_recall_fscore_support
    return precision_recall_fscore_support(actual, pred, labels=labels, average=None, zero_division=0)


def numpy_unique(arr):
    return set(np.unique(arr).tolist())


def pandas_unique(arr):
    import pandas as pd
    return set(pd.unique(arr).tolist())


def python_set(arr):
    return set(arr.tolist())


def copy_inputs(*arrays):
    # The module copies the value arrays before it counts; labels are tiny.
    values = arrays[:2] if len(arrays) == 3 else arrays
    return tuple(np.copy(a) for a in values)


# ---- checks: each peer must give our counts -----------------------------

def same_counts(ours, theirs, case):
    theirs = np.asarray(theirs)
    assert ours.shape == theirs.shape and (ours == theirs.astype(np.uint64)).all(), \
        f"{case.describe()}: counts differ from ours"


def same_value(ours, theirs, case):
    assert ours == theirs, f"{case.describe()}: {theirs!r} is not ours {ours!r}"


def same_scores(ours, theirs, case):
    precision, recall, f_score, support = theirs
    ours = ours.astype(np.float64)
    tp = ours[:, 0]

    def ratio(num, den):
        return np.divide(num, den, out=np.zeros_like(num), where=den > 0)

    if case.function == "_precision":
        expected = {"precision": (precision, ratio(tp, ours[:, 1]))}
    elif case.function == "_recall":
        expected = {"recall": (recall, ratio(tp, ours[:, 1])), "support": (support, ours[:, 1])}
    else:
        predicted, actual = ours[:, 1], ours[:, 2]
        expected = {"precision": (precision, ratio(tp, predicted)), "recall": (recall, ratio(tp, actual)),
                    "f1": (f_score, ratio(2 * tp, predicted + actual)), "support": (support, actual)}
    for name, (got, want) in expected.items():
        assert np.allclose(got, want, rtol=1e-12, atol=0), f"{case.describe()}: sklearn's {name} differs"


class OnContiguous:
    """Our function on C-ordered copies of the inputs, made at the first call
    with each set of inputs, so that a layout is timed beside the contiguous
    case in the same rounds."""

    def __init__(self, function):
        self.function = function
        self.inputs = None
        self.copies = None

    def __call__(self, *inputs):
        if self.inputs is None or any(a is not b for a, b in zip(self.inputs, inputs)):
            self.inputs = inputs
            self.copies = tuple(np.ascontiguousarray(a) for a in inputs)
        return self.function(*self.copies)


def every_case(case) -> bool:
    return True


@dataclass(frozen=True)
class Contender:
    name: str      # ours, numpy, bincount, pandas, sklearn, set, copy
    display: str
    call: object
    check: object  # (ours, theirs, case) -> None; None for the copy floor
    applies: object = every_case  # (case) -> bool: whether it gives the counts of the case at all


def contenders(function: str, layout: str = "contiguous") -> list[Contender]:
    """Ours first, then the peers of the function; for inputs of another
    layout, ours on contiguous copies of them and the copy floor."""
    ours = Contender("ours", function, getattr(kx, function), None)
    copy = Contender("copy", "copy floor: np.copy of the inputs", copy_inputs, None)
    kind = family(function)
    if layout != "contiguous":
        check = same_value if kind == "binary" else same_counts
        return [ours, Contender("contiguous", "ours on C-ordered copies of the inputs", OnContiguous(ours.call), check),
                copy]
    if kind == "multiclass":
        if function == "_confusion_matrix":
            return [ours,
                    Contender("numpy", "NumPy searchsorted + bincount", numpy_confusion_matrix, same_counts),
                    Contender("bincount", "np.bincount(a*n + p), labels 0..n-1", bincount_confusion_matrix,
                              same_counts, contiguous_labels),
                    Contender("sklearn", "sklearn confusion_matrix", sklearn_confusion_matrix, same_counts),
                    copy]
        return [ours,
                Contender("numpy", "NumPy searchsorted + bincount, diagonal and sums", numpy_per_label(function),
                          same_counts),
                Contender("bincount", "np.bincount(a*n + p), labels 0..n-1, diagonal and sums",
                          numpy_per_label(function, bincount_confusion_matrix), same_counts, contiguous_labels),
                Contender("sklearn", "sklearn precision_recall_fscore_support", sklearn_scores, same_scores),
                copy]
    if kind == "binary":
        return [ours,
                Contender("numpy", "NumPy a @ p, sums (count_nonzero for bool)", numpy_binary(function), same_value),
                copy]
    return [ours,
            Contender("numpy", "set(np.unique(a).tolist())", numpy_unique, same_value),
            Contender("pandas", "set(pd.unique(a).tolist())", pandas_unique, same_value),
            Contender("set", "set(a.tolist())", python_set, same_value),
            copy]


def contender(function: str, name: str, layout: str = "contiguous") -> Contender:
    for c in contenders(function, layout):
        if c.name == name:
            return c
    raise ValueError(f"{function} has no contender {name}")


def available(function: str) -> bool:
    """False while the function is not built yet (it raises NotImplementedError)."""
    case = Case(function, "int64", "0/1" if family(function) == "binary" else "2", 4)
    try:
        getattr(kx, function)(*make_inputs(case))
    except NotImplementedError:
        return False
    return True


def warm_up(functions) -> None:
    """Calls every contender once on small inputs, so that the first case
    timed does not pay for importing pandas or scikit-learn."""
    for function in functions:
        case = Case(function, "int64", "0/1" if family(function) == "binary" else "10", 64)
        inputs = make_inputs(case)
        for c in contenders(function):
            try:
                c.call(*inputs)
            except NotImplementedError:
                pass


# ---- timing -------------------------------------------------------------

@dataclass
class Timing:
    name: str
    display: str
    number: int                   # calls per sample
    samples: list                 # seconds per call, by round; None where it sat out
    speedup: float | None = None  # median over rounds of its time / our time
    ours_over: float | None = None  # median over rounds of our time / its time

    @property
    def median(self) -> float:
        return statistics.median(s for s in self.samples if s is not None)

    @property
    def reps(self) -> int:
        return sum(s is not None for s in self.samples)


@dataclass
class CaseResult:
    case: Case
    available: bool
    timings: dict = field(default_factory=dict)  # name -> Timing

    def as_dict(self) -> dict:
        return {"case": self.case.as_dict(), "available": self.available,
                "timings": {n: {"display": t.display, "number": t.number, "samples": t.samples,
                                "speedup": t.speedup, "ours_over": t.ours_over}
                            for n, t in self.timings.items()}}


def sample(call, inputs, number: int) -> float:
    """Seconds per call over `number` calls. The last result is freed after
    the clock stops, so a one-call sample does not time freeing its result."""
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number - 1):
            call(*inputs)
        result = call(*inputs)
        elapsed = time.perf_counter() - start
    finally:
        if gc_was_on:
            gc.enable()
    del result
    return elapsed / number


def calibrate(call, inputs, first: float, min_sample: float) -> int:
    """Calls per sample so that one sample lasts at least `min_sample`."""
    if first >= 10 * min_sample:
        return 1
    number = 1
    while True:
        per_call = sample(call, inputs, number)
        if per_call * number >= min_sample or number >= 1 << 24:
            return number
        number = max(number * 2, int(min_sample / max(per_call, 1e-9) * 1.2))


def paired_median(top: list, bottom: list) -> float | None:
    ratios = [t / b for t, b in zip(top, bottom) if t is not None and b is not None and b > 0]
    return statistics.median(ratios) if ratios else None


def run_case(case: Case, names=None, reps: int = 7, slow_reps: int = 3, slow_seconds: float = 1.0,
             very_slow_seconds: float = 5.0, min_sample: float = 2e-3) -> CaseResult:
    """Times our function and its peers on one case, side by side.

    Every contender is called once first and its result checked against ours.
    Then come `reps` rounds; each round calls every contender once, starting
    one place further along each time, so no contender always follows the
    same one. A peer whose first call took `slow_seconds` or more sits out
    all rounds after the first `slow_reps`, and one that took
    `very_slow_seconds` all after the first. Ratios are medians over the
    rounds both sides ran in."""
    chosen = [c for c in contenders(case.function, case.layout)
              if (names is None or c.name == "ours" or c.name in names) and c.applies(case)]
    inputs = make_inputs(case)
    gc.collect()
    ours = chosen[0]
    start = time.perf_counter()
    try:
        expected = ours.call(*inputs)
    except NotImplementedError:
        return CaseResult(case, False)
    first = {ours.name: time.perf_counter() - start}
    for c in chosen[1:]:
        start = time.perf_counter()
        theirs = c.call(*inputs)
        first[c.name] = time.perf_counter() - start
        if c.check is not None:
            c.check(expected, theirs, case)
        del theirs
    del expected
    gc.collect()

    numbers = {c.name: calibrate(c.call, inputs, first[c.name], min_sample) for c in chosen}
    def rounds(c):
        if c is ours or first[c.name] < slow_seconds:
            return reps
        return 1 if first[c.name] >= very_slow_seconds else min(reps, slow_reps)

    rounds_of = {c.name: rounds(c) for c in chosen}
    samples = {c.name: [None] * reps for c in chosen}
    for r in range(reps):
        shift = r % len(chosen)
        for c in chosen[shift:] + chosen[:shift]:
            if r < rounds_of[c.name]:
                samples[c.name][r] = sample(c.call, inputs, numbers[c.name])

    result = CaseResult(case, True)
    for c in chosen:
        timing = Timing(c.name, c.display, numbers[c.name], samples[c.name])
        if c is not ours:
            timing.speedup = paired_median(samples[c.name], samples[ours.name])
            timing.ours_over = paired_median(samples[ours.name], samples[c.name])
        result.timings[c.name] = timing
    return result
