"""Shared fixtures and references for the test suite."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _kestrix_ext as kx

ELEMENT_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
INTEGER_TYPES = ELEMENT_TYPES[1:]

# Positional order of each function's parameters.
THREE = ["_confusion_matrix", "_precision", "_recall", "_f1_score"]
TWO = ["_binary_precision_reqs", "_binary_recall_reqs", "_binary_f1_score_reqs"]
ONE = ["_unique"]

# Set by `make sanitize`. Timings mean nothing under the sanitizer runtime, so
# tests that compare them are skipped there; every other test runs.
SANITIZE = os.environ.get("KESTRIX_SANITIZE", "") not in ("", "0")
timing = pytest.mark.skipif(SANITIZE, reason="timings are not comparable under the sanitizer")


def _is_built(name):
    arity = {**dict.fromkeys(THREE, 3), **dict.fromkeys(TWO, 2), **dict.fromkeys(ONE, 1)}[name]
    try:
        getattr(kx, name)(*[np.zeros(1, np.int64)] * arity)
    except NotImplementedError:
        return False
    return True


# Functions whose bodies this build has; the others answer NotImplementedError.
BUILT = [name for name in THREE + TWO + ONE if _is_built(name)]


def require_built(name):
    """Skips, rather than fails, a test of a function whose body is not built yet."""
    if name not in BUILT:
        pytest.skip(f"{name} is not built yet")


def internal_failure_type():
    """The module's internal-failure exception class, caught once."""
    labels = np.arange(10, dtype=np.int64)[::2]
    try:
        kx._confusion_matrix(np.zeros(1, np.int64), np.zeros(1, np.int64), labels)
    except BaseException as error:  # noqa: BLE001 - the class is what we want
        return type(error)
    raise AssertionError("a strided labels array did not fail")


@pytest.fixture(scope="session")
def InternalFailure():
    return internal_failure_type()


def reference_confusion_matrix(actual, pred, labels):
    """Plain NumPy: pair in row-major order up to the shorter input, count each
    value at the last position of its label, skip values that are no label."""
    a = np.asarray(actual).ravel(order="C")
    p = np.asarray(pred).ravel(order="C")
    k = min(a.size, p.size)
    a, p = a[:k], p[:k]
    flat = np.asarray(labels).ravel(order="K")
    n = flat.size
    out = np.zeros((n, n), dtype=np.uint64)
    position = {}
    for i, v in enumerate(flat.tolist()):
        position[v] = i
    for x, y in zip(a.tolist(), p.tolist()):
        if x in position and y in position:
            out[position[x], position[y]] += 1
    return out


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr
