"""The README's Python examples, run as doctests: what they print is what
the module gives."""
import doctest
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
EXAMPLES = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def test_readme_has_examples():
    assert len(EXAMPLES) >= 8


@pytest.mark.parametrize("number", range(len(EXAMPLES)))
def test_readme_example(number):
    # Every example after the first relies on the names the first one imports.
    globs = {}
    exec("import numpy as np, _kestrix_ext as kx", globs)
    test = doctest.DocTestParser().get_doctest(EXAMPLES[number], globs, f"README example {number}", str(README), 0)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    output = []
    runner.run(test, out=output.append)
    assert runner.failures == 0, "".join(output)
