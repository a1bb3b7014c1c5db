"""Argument binding: every parameter by position or keyword, and the fixed
wording of CPython's calling convention for each refusal, in its order of
checks, on every interpreter."""

import numpy as np
import pytest

import _kestrix_ext as kx

from conftest import ONE, THREE, TWO, run_python

PARAMETERS = {**{n: ["actual", "pred", "labels"] for n in THREE},
              **{n: ["actual", "pred"] for n in TWO}, **{n: ["arr"] for n in ONE}}


@pytest.mark.parametrize("name", THREE + TWO + ONE)
def test_too_many_positionals_keeps_plural_and_wins_over_keywords(name):
    count = len(PARAMETERS[name])
    args = [None] * (count + 1)
    with pytest.raises(TypeError) as info:
        getattr(kx, name)(*args, bogus=1)
    assert info.value.args == (f"{name}() takes {count} positional arguments but {count + 1} were given",)


@pytest.mark.parametrize("name, given, message", [
    ("_unique", {}, "_unique() missing 1 required positional argument: 'arr'"),
    ("_binary_recall_reqs", {}, "_binary_recall_reqs() missing 2 required positional arguments: 'actual' and 'pred'"),
    ("_confusion_matrix", {}, "_confusion_matrix() missing 3 required positional arguments: 'actual', 'pred', and 'labels'"),
    ("_f1_score", {"actual": 0}, "_f1_score() missing 2 required positional arguments: 'pred' and 'labels'"),
    ("_precision", {"pred": 0}, "_precision() missing 2 required positional arguments: 'actual' and 'labels'"),
])
def test_missing_arguments_are_listed_in_parameter_order(name, given, message):
    with pytest.raises(TypeError) as info:
        getattr(kx, name)(**given)
    assert info.value.args == (message,)


@pytest.mark.parametrize("call, message", [
    (lambda: kx._unique(1, arr=2), "_unique() got multiple values for argument 'arr'"),
    (lambda: kx._precision(1, 2, 3, actual=4), "_precision() got multiple values for argument 'actual'"),
    (lambda: kx._unique(Arr=1), "_unique() got an unexpected keyword argument 'Arr'"),
    (lambda: kx._f1_score(actual=1, Actual=2), "_f1_score() got an unexpected keyword argument 'Actual'"),
    # no hint at a near name, as CPython gives since 3.13
    (lambda: kx._recall(1, 2, label=3), "_recall() got an unexpected keyword argument 'label'"),
    # the unexpected keyword wins over the missing arguments, and only the first is named
    (lambda: kx._confusion_matrix(1, x=1, y=2), "_confusion_matrix() got an unexpected keyword argument 'x'"),
    (lambda: kx._binary_precision_reqs(pred=1, pred2=2, actual=3),
     "_binary_precision_reqs() got an unexpected keyword argument 'pred2'"),
])
def test_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.args == (message,)


def test_lone_surrogate_keyword_is_unexpected_and_leaves_no_error():
    with pytest.raises(TypeError) as info:
        kx._unique(**{"a\udc80b": 1})
    assert info.value.args == ("_unique() got an unexpected keyword argument 'a\ufffd\ufffd\ufffdb'",)
    # The next call works: nothing was left pending.
    assert kx._confusion_matrix(np.array([1]), np.array([1]), np.array([1])).tolist() == [[1]]


def test_keywords_in_any_order_bind_as_positionals():
    a, p, labels = np.array([0, 1, 1]), np.array([0, 1, 0]), np.array([0, 1])
    expected = kx._confusion_matrix(a, p, labels)
    assert (kx._confusion_matrix(labels=labels, pred=p, actual=a) == expected).all()
    assert (kx._confusion_matrix(a, labels=labels, pred=p) == expected).all()


@pytest.mark.parametrize("value", [None, 1, "x", [1, 2], object()])
def test_any_object_passes_binding_and_is_refused_by_the_body(value):
    with pytest.raises(TypeError) as info:
        kx._confusion_matrix(value, value, value)
    assert info.value.args == ("Unsupported numpy dtype",)


def test_refused_call_does_not_touch_numpy():
    code = """
        import sys
        import _kestrix_ext as kx
        try:
            kx._unique()
        except TypeError:
            pass
        assert 'numpy' not in sys.modules, 'binding imported numpy'
        print('ok')
    """
    rc, out, err = run_python(code)
    assert rc == 0 and out.strip() == "ok", err
