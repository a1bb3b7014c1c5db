# The README's commands. Each one sets up .venv from nothing if needed.
PYTHON ?= python3
BENCH_ARGS ?=
VENV := .venv
BIN := $(VENV)/bin

.PHONY: venv install demo test bench sanitize clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install -q --upgrade pip

venv: $(BIN)/python

install: venv
	$(BIN)/pip install -q numpy
	$(BIN)/pip install -q .

demo: install
	$(BIN)/python examples/demo.py

test: venv
	$(BIN)/pip install -q ".[test]"
	$(BIN)/python -m pytest -q tests

# OpenBLAS's forced core type slows NumPy; the benchmark alone runs without it
# (bench/results.md records the kernel). BENCH_ARGS=--quick for a short run.
bench: install
	$(BIN)/pip install -q numpy pandas scikit-learn matplotlib threadpoolctl
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(BIN)/python bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build dist *.egg-info
