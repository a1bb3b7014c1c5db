"""The shared road of every call: element types, read-only borrows, copies of
any layout, the lock released while counting, and failures that clean up."""
import threading
import time

import numpy as np
import pytest

import _kestrix_ext as kx

from conftest import (ELEMENT_TYPES, PAIR_LAYOUTS, pair_in_layout, reference_confusion_matrix, run_python,
                      ticks_beside)

cm = kx._confusion_matrix


@pytest.mark.parametrize("dtype", ELEMENT_TYPES)
def test_every_element_type_is_accepted(dtype):
    a = np.array([0, 1, 1, 0], dtype=dtype)
    p = np.array([1, 1, 0, 0], dtype=dtype)
    labels = np.array([0, 1], dtype=dtype)
    result = cm(a, p, labels)
    assert result.dtype == np.uint64
    assert result.tolist() == [[1, 1], [1, 1]]


@pytest.mark.parametrize("actual, pred, labels", [
    (np.zeros(2, np.int64), np.zeros(2, np.int64), [0, 1]),                     # list labels
    (np.zeros(2, np.int64), np.zeros(2, np.int64), np.zeros(2, np.int32)),      # labels of another type
    (np.zeros(2, np.int32), np.zeros(2, np.int64), np.zeros(2, np.int64)),      # mixed data
    (np.zeros(2, np.bool_), np.zeros(2, np.uint8), np.zeros(2, np.uint8)),      # bool with uint8
    (np.zeros(2), np.zeros(2), np.zeros(2)),                                    # float64
    (np.zeros(2, ">i4"), np.zeros(2, ">i4"), np.zeros(2, ">i4")),               # byte-swapped
    (np.zeros(2, np.complex64),) * 3,
    (np.zeros(2, object),) * 3,
    (np.int64(1), np.int64(1), np.int64(1)),                                    # NumPy scalars
    (None, None, None),
])
def test_unsupported_inputs_raise_type_error(actual, pred, labels):
    with pytest.raises(TypeError) as info:
        cm(actual, pred, labels)
    assert info.value.args == ("Unsupported numpy dtype",)
    for arg in (actual, pred, labels):
        if isinstance(arg, np.ndarray):
            assert arg.flags.writeable


def test_type_code_q_fits_int64_and_subclasses_are_accepted():
    a = np.array([1, 2, 2], dtype="q")
    assert a.dtype.char == "q" and a.dtype.num != np.dtype(np.int64).num
    assert cm(a, a, np.array([1, 2], np.int64)).tolist() == [[1, 0], [0, 2]]

    class Labels(np.ndarray):
        pass

    sub = np.array([1, 2], np.int64).view(Labels)
    assert cm(a.astype(np.int64), a.astype(np.int64), sub).tolist() == [[1, 0], [0, 2]]


def _flags(*arrays):
    return [a.flags.writeable for a in arrays]


def test_read_only_input_stays_read_only_and_writeable_ones_return():
    a = np.array([1, 2, 3])
    p = np.array([1, 2, 3])
    labels = np.array([1, 2])
    p.flags.writeable = False
    cm(a, p, labels)
    assert _flags(a, p, labels) == [True, False, True]


def test_same_array_twice_is_counted_on_the_diagonal_and_writeable_after():
    a = np.array([3, 1, 3, 2])
    result = cm(a, a, np.array([1, 2, 3]))
    assert result.tolist() == [[1, 0, 0], [0, 1, 0], [0, 0, 2]]
    assert a.flags.writeable
    labels_too = np.array([1, 2, 3])
    assert cm(labels_too, a, labels_too).tolist() == [[0, 0, 1], [1, 0, 0], [0, 0, 1]]
    assert labels_too.flags.writeable


def test_abandoned_attempt_restores_the_argument_that_fit():
    a = np.array([1, 2], np.int32)
    p = np.array([1, 2], np.int64)
    with pytest.raises(TypeError):
        cm(a, p, p)
    assert _flags(a, p) == [True, True]


def test_inputs_are_read_only_while_the_call_runs():
    """A second thread sees the arguments non-writeable during a long call."""
    n = 20_000_000
    a = np.ones(n, np.int64)
    labels = np.arange(5, dtype=np.int64)
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen.append(a.flags.writeable)
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    cm(a, a, labels)
    done.set()
    watcher.join()
    assert False in seen
    assert a.flags.writeable


def test_other_threads_run_while_counting():
    n = 30_000_000
    a = np.ones(n, np.int64)
    labels = np.arange(1000, dtype=np.int64)
    _, during, elapsed = ticks_beside(lambda: cm(a, a, labels))
    assert elapsed > 0.01
    assert during > 1000, f"the other thread ticked only {during} times in {elapsed:.3f} s"


LAYOUTS = {
    "c": lambda x: x,
    "fortran": lambda x: np.asfortranarray(x),
    "reversed": lambda x: x[::-1, ::-1],
    "stepped": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "transposed": lambda x: x.T,
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.int32, np.int64])
def test_copies_keep_logical_row_major_order(layout, dtype):
    rng = np.random.default_rng(7)
    base = rng.integers(0, 5, size=(6, 7)).astype(dtype)
    actual = LAYOUTS[layout](base)
    pred = rng.integers(0, 5, size=actual.size).astype(dtype)
    labels = np.array([4, 0, 2, 1], dtype)
    assert (cm(actual, pred, labels) == reference_confusion_matrix(actual, pred, labels)).all()


@pytest.mark.parametrize("layout", PAIR_LAYOUTS)
@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int16, np.int64])
def test_pairs_of_one_layout_count_as_their_row_major_copies(layout, dtype):
    seed = [ELEMENT_TYPES.index(dtype), list(PAIR_LAYOUTS).index(layout)]
    actual, pred = pair_in_layout(layout, dtype, seed, high=1 if dtype is np.bool_ else 4)
    labels = np.array([4, 0, 2, 1], dtype) if dtype is not np.bool_ else np.array([True, False])
    expected = reference_confusion_matrix(actual, pred, labels)
    assert (cm(actual, pred, labels) == expected).all()
    diagonal = np.diag(reference_confusion_matrix(actual, actual, labels).sum(axis=1))
    assert (cm(actual, actual, labels) == diagonal).all()
    counts = kx._f1_score(actual, pred, labels)
    assert (counts == np.stack([expected.diagonal(), expected.sum(0), expected.sum(1)], axis=1)).all()


def in_memory_order(x):
    """The elements of x by rising address."""
    offsets = sum(index * stride for index, stride in zip(np.indices(x.shape), x.strides))
    return x.ravel()[np.argsort(np.ravel(offsets), kind="stable")]


@pytest.mark.parametrize("make", [
    # one strides, other shapes: (3, 4) and (6, 2), both (8, 48)
    lambda a, p: (np.asfortranarray(a.reshape(6, 4))[:3], np.asfortranarray(p.reshape(6, 4))[:, :2]),
    # one shape, other strides
    lambda a, p: (np.asfortranarray(a.reshape(4, 6)), p.reshape(4, 6)),
    lambda a, p: (a.reshape(4, 6)[::-1], p.reshape(4, 6)),
], ids=["same strides, other shapes", "fortran with c", "reversed with c"])
def test_pairs_of_other_layouts_pair_in_row_major_order(make):
    rng = np.random.default_rng(5)
    actual, pred = make(rng.integers(0, 4, 24), rng.integers(0, 4, 24))
    labels = np.arange(4)
    expected = reference_confusion_matrix(actual, pred, labels)
    # the case tells the two pairings apart
    assert (reference_confusion_matrix(in_memory_order(actual), in_memory_order(pred), labels) != expected).any()
    assert (cm(actual, pred, labels) == expected).all()


def test_zero_dimensional_inputs_are_one_element():
    a = np.array(2, np.int64)
    assert cm(a, np.array([2, 1, 2, 2]), np.array([1, 2])).tolist() == [[0, 0], [0, 1]]
    assert cm(np.array([1, 2]), np.array([2, 2]), np.array(2)).tolist() == [[1]]


def test_thirty_two_axes_are_copied():
    a = np.ones((1,) * 31 + (3,), np.int64)
    assert cm(a, a, np.array([1])).tolist() == [[3]]


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0", reason="NumPy 1 has at most 32 axes")
def test_thirty_three_axes_fail_internally_and_restore_flags(InternalFailure):
    a = np.ones((1,) * 33, np.int64)
    labels = np.array([1])
    with pytest.raises(InternalFailure) as info:
        cm(a, a, labels)
    assert info.value.args == ("Only dimensionalities of up to 32 are supported",)
    assert _flags(a, labels) == [True, True]


@pytest.mark.parametrize("labels", [
    np.arange(10, dtype=np.int64)[::2],
    np.arange(4, dtype=np.int64)[::-1],
    np.arange(12, dtype=np.int64).reshape(3, 4)[:, :2],
])
def test_non_contiguous_labels_fail_internally_after_the_copies(labels, InternalFailure, capfd):
    a = np.array([1, 2, 3])
    p = np.array([1, 2, 3])
    base = labels.base
    with pytest.raises(InternalFailure) as info:
        cm(a, p, labels)
    error = info.value
    assert not isinstance(error, Exception)
    assert len(error.args) == 1 and "not contiguous" in error.args[0]
    assert _flags(a, p, labels) == [True, True, True]
    assert base.flags.writeable
    report = capfd.readouterr().err
    assert "not contiguous" in report and "src/cm" in report


def test_labels_are_taken_in_memory_order():
    c_labels = np.array([[1, 2], [3, 4]], np.int64)
    f_labels = np.asfortranarray(c_labels)
    a = np.array([1, 2, 3, 4])
    assert cm(a, a, c_labels).diagonal().tolist() == [1, 1, 1, 1]
    # F order gives the labels column by column: 1, 3, 2, 4.
    expected = np.diag([1, 1, 1, 1])
    assert (cm(np.array([1, 3, 2, 4]), np.array([1, 3, 2, 4]), f_labels) == expected).all()


def test_internal_failure_report_and_hint_only_on_first_failure():
    code = """
        import numpy as np, _kestrix_ext as kx
        bad = np.arange(6)[::2]
        for _ in range(2):
            try:
                kx._confusion_matrix(bad, bad, bad)
            except BaseException as e:
                assert not isinstance(e, Exception)
                assert type(e).__bases__ == (BaseException,)
                assert e.args == (e.args[0],) and 'not contiguous' in e.args[0]
                assert type(e).__name__ not in dir(kx)
        print(kx._confusion_matrix(bad, bad, np.arange(3)).tolist())
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert out.strip() == "[[1, 0, 0], [0, 0, 0], [0, 0, 1]]"
    lines = err.strip().splitlines()
    reports = [line for line in lines if "not contiguous" in line]
    assert len(reports) == 2 and all("src/cm.cpp:" in line and "thread" in line for line in reports)
    hints = [line for line in lines if "KESTRIX_BACKTRACE" in line]
    assert len(hints) == 1 and lines.index(hints[0]) == lines.index(reports[0]) + 1


def test_backtrace_setting_prints_a_backtrace():
    import os
    code = """
        import numpy as np, _kestrix_ext as kx
        bad = np.arange(6)[::2]
        try:
            kx._confusion_matrix(bad, bad, bad)
        except BaseException:
            pass
    """
    rc, out, err = run_python(code, env={**os.environ, "KESTRIX_BACKTRACE": "1"})
    assert rc == 0, err
    assert "backtrace" in err and "_kestrix_ext" in err.split("backtrace", 1)[1]


# What stands in sys.modules for both names of NumPy's core module, the
# internal failure that gives, and the Python error printed before the report:
# that of the last name tried.
NUMPY_UNLOADABLE = {
    "no module": ("None", "Failed to import numpy module",
                  "ModuleNotFoundError: import of numpy.core.multiarray halted; None in sys.modules"),
    "no capsule": ("types.ModuleType('hollow')", "Failed to get numpy capsule API",
                   "AttributeError: module 'hollow' has no attribute '_ARRAY_API'"),
    "not a capsule": ("types.SimpleNamespace(_ARRAY_API=1)", "Failed to get numpy capsule API",
                      "ValueError: PyCapsule_GetPointer called with invalid PyCapsule object"),
}


@pytest.mark.parametrize("stand_in, message, printed", NUMPY_UNLOADABLE.values(), ids=NUMPY_UNLOADABLE)
def test_numpy_unloadable_prints_its_error_fails_internally_and_is_tried_again(stand_in, message, printed):
    code = f"""
        import sys, types, numpy as np, _kestrix_ext as kx
        names = ['numpy._core.multiarray', 'numpy.core.multiarray']
        saved = {{name: sys.modules.pop(name) for name in names if name in sys.modules}}
        sys.modules.update(dict.fromkeys(names, {stand_in}))
        try:
            kx._confusion_matrix(None, None, None)
        except BaseException as e:
            print(e.args[0])
        for name in names:
            del sys.modules[name]
        sys.modules.update(saved)
        print(kx._confusion_matrix(np.array([1]), np.array([1]), np.array([1])).tolist())
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert out.split("\n")[:2] == [message, "[[1]]"]
    lines = err.splitlines()
    report = next(i for i, line in enumerate(lines) if "failed internally" in line)
    assert message in lines[report], err
    assert printed in lines[:report], err
    assert "numpy._core.multiarray halted" not in err


def test_first_call_under_warnings_as_errors_works():
    rc, out, err = run_python("""
        import warnings
        warnings.simplefilter('error')
        import numpy as np, _kestrix_ext as kx
        print(kx._confusion_matrix(np.array([1]), np.array([1]), np.array([1])).tolist())
    """)
    assert rc == 0 and out.strip() == "[[1]]", err


def test_table_beyond_memory_raises_memory_error_and_cleans_up():
    n = 1 << 23  # an 8 * n * n byte table is far beyond any machine here
    labels = np.arange(n, dtype=np.int64)
    a = np.array([1, 2, 3])
    with pytest.raises(MemoryError):
        cm(a, a, labels)
    assert _flags(a, labels) == [True, True]
    with pytest.raises(MemoryError):
        cm(a, a, labels[: 1 << 20])  # 8 TiB: inside the address range, beyond the machine
    assert cm(a, a, labels[:4]).tolist()[1][1] == 1
