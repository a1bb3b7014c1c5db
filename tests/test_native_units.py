"""Builds and runs the C++ unit tests of tests/cpp, which test the parts of
the module that need no Python, against the sources in src."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
UNITS = sorted((ROOT / "tests" / "cpp").glob("*.cpp"))
# Python-free sources that the unit tests link against.
SUPPORT = [ROOT / "src" / "hash" / "key_table.cpp"]
COMPILER = shutil.which("g++")


@pytest.mark.skipif(COMPILER is None, reason="no g++ to build the unit tests")
@pytest.mark.parametrize("unit", UNITS, ids=lambda path: path.stem)
def test_native_unit(unit, tmp_path):
    binary = tmp_path / unit.stem
    build = subprocess.run(
        [COMPILER, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src"), str(unit),
         *map(str, SUPPORT), "-pthread", "-o", str(binary)],
        capture_output=True, text=True, timeout=600)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
