"""Builds each standalone C++ test in tests/cpp and runs it: one test per file.

The programs link against the native sources that need no interpreter
(src/hash/*.cpp) and report their own failures, exiting non-zero. A program
that needs more of the machine than it has exits with SKIP_STATUS and says
why on its last line of output."""

import os
import pathlib
import shlex
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP_TESTS = sorted((ROOT / "tests" / "cpp").glob("*.cpp"))
LINKED_SOURCES = sorted((ROOT / "src" / "hash").glob("*.cpp"))
FLAGS = ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread"]
SKIP_STATUS = 77  # checks::skip_status in tests/cpp/check.h


@pytest.mark.parametrize("source", CPP_TESTS, ids=[p.stem for p in CPP_TESTS])
def test_native_unit(source, tmp_path):
    binary = tmp_path / source.stem
    compiler = shlex.split(os.environ.get("CXX") or "g++")
    command = [
        *compiler,
        *FLAGS,
        "-I",
        str(ROOT / "src"),
        str(source),
        *map(str, LINKED_SOURCES),
        "-o",
        str(binary),
    ]
    build = subprocess.run(command, capture_output=True, text=True)
    assert build.returncode == 0, f"build failed: {shlex.join(command)}\n{build.stdout}{build.stderr}"

    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=900)
    if run.returncode == SKIP_STATUS:
        reason = (run.stdout.strip().splitlines() or ["no reason given"])[-1]
        pytest.skip(f"{source.name}: {reason.removeprefix('skipped: ')}")
    assert run.returncode == 0, f"{source.name} exited with {run.returncode}\n{run.stdout}{run.stderr}"
