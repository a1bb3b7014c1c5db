"""The module as the interpreter sees it: names, docstrings, signatures."""
import types

import pytest

import _kestrix_ext as kx

from conftest import REGISTERED as NAMES

SUMMARIES = {
    "_confusion_matrix": "Confusion Matrix",
    "_unique": "unique",
    "_binary_precision_reqs": "Binary precision computational requirements",
    "_binary_recall_reqs": "Binary recall computational requirements",
    "_binary_f1_score_reqs": "Binary f1 computational requirements",
    "_precision": "Precision computational requirements",
    "_recall": "Recall computational requirements",
    "_f1_score": "f1 score computational requirements",
}

THREE_SIG = "(actual: np.ndarray, pred: np.ndarray, labels: Union[List, np.ndarray], /)"
TWO_SIG = "(actual: np.ndarray, pred: np.ndarray, /)"


def test_all_lists_the_eight_functions_in_table_order():
    assert kx.__all__ == NAMES
    assert isinstance(kx.__all__, list)


def test_module_holds_nothing_else_of_its_own():
    own = {name for name in vars(kx) if not (name.startswith("__") and name.endswith("__"))}
    assert own == set(NAMES)
    assert sorted(vars(kx)) == sorted(set(vars(kx)) & (set(NAMES) | set(dir(types.ModuleType("m"))) | {
        "__all__", "__file__", "__loader__", "__spec__", "__package__", "__doc__", "__name__"}))


def test_module_docstring_is_one_sentence():
    assert kx.__name__ == "_kestrix_ext"
    assert kx.__doc__.endswith(".") and kx.__doc__.count(".") == 1
    assert "natively" in kx.__doc__


@pytest.mark.parametrize("name", NAMES)
def test_function_metadata(name):
    function = getattr(kx, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__name__ == name
    assert function.__module__ == "_kestrix_ext"
    assert function.__self__ is kx
    assert function.__doc__ == SUMMARIES[name]
    expected = "(arr: np.ndarray, /)" if name == "_unique" else TWO_SIG if "binary" in name else THREE_SIG
    assert function.__text_signature__ == expected
