# The README's commands. Each one sets up .venv from nothing if needed.
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin

.PHONY: venv install demo test test-numpy1 bench sanitize clean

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

# The same suite against the oldest NumPy the package supports, in its own
# environment; the wheel is built once against NumPy 2's headers.
test-numpy1:
	$(PYTHON) -m venv .venv-numpy1
	.venv-numpy1/bin/python -m pip install -q --upgrade pip
	.venv-numpy1/bin/pip install -q "numpy==1.26.*" pytest hypothesis
	.venv-numpy1/bin/pip install -q .
	.venv-numpy1/bin/python -m pytest -q tests

bench: install
	$(BIN)/pip install -q numpy pandas scikit-learn matplotlib
	$(BIN)/python bench/run.py

clean:
	rm -rf build dist *.egg-info .venv-numpy1
