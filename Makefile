# The README's commands. Each one sets up .venv from nothing if needed.
PYTHON ?= python3
BENCH_ARGS ?=
VENV := .venv
BIN := $(VENV)/bin

.PHONY: venv install demo test test-numpy1 test-python bench sanitize clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)
	$(BIN)/python -m pip install -q --upgrade pip

venv: $(BIN)/python

install: venv
	$(BIN)/pip install -q numpy
	$(BIN)/pip install -q .

demo: install
	$(BIN)/python examples/demo.py

# The benchmark's peers and tools; `make test` installs them too, for the
# benchmark's smoke test, which the other suites skip.
BENCH_DEPS := pandas scikit-learn matplotlib threadpoolctl

test: venv
	$(BIN)/pip install -q ".[test]" $(BENCH_DEPS)
	$(BIN)/python -m pytest -q tests

# The same suite against the oldest NumPy the package supports, in its own
# environment; the wheel is built once against NumPy 2's headers.
test-numpy1:
	$(PYTHON) -m venv .venv-numpy1
	.venv-numpy1/bin/python -m pip install -q --upgrade pip
	.venv-numpy1/bin/pip install -q "numpy==1.26.*" pytest hypothesis
	.venv-numpy1/bin/pip install -q .
	.venv-numpy1/bin/python -m pytest -q tests

# The same suite on another interpreter, in its own environment named after
# its version: make test-python PYTHON=/path/to/python3.13. NumPy comes from
# wheels only, so an interpreter that NumPy has none for fails at once. A
# PYTHON that does not run (a pyenv shim of a version that is not active,
# say) stops the target with one line.
test-python: OTHER_VERSION = $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
test-python: OTHER_VENV = .venv-python$(OTHER_VERSION)
test-python:
	$(if $(OTHER_VERSION),,$(error PYTHON=$(PYTHON) does not run; give an interpreter that does, by its path (pyenv keeps each version's at ~/.pyenv/versions/VERSION/bin/python3)))
	$(PYTHON) -m venv $(OTHER_VENV)
	$(OTHER_VENV)/bin/python -m pip install -q --upgrade pip
	$(OTHER_VENV)/bin/pip install -q --only-binary numpy ".[test]"
	$(OTHER_VENV)/bin/python -m pytest -q tests

# The same suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own venv. The interpreter is not instrumented, so the sanitizer runtimes
# are preloaded into it, and Python objects come from malloc so that AddressSanitizer
# sees them too. CPython leaks by design at exit, so leak checking is off; the
# leak tests measure leaks instead. Any report fails the run:
# - a report ends the process that made it with a non-zero status;
# - AddressSanitizer also writes each report to a log file, children's included,
#   and any log line but the note of a huge allocation refused (the suite asks
#   for some on purpose and expects MemoryError) fails the run;
# - gcc's UndefinedBehaviorSanitizer writes only to stderr beside AddressSanitizer,
#   so pytest leaves stderr uncaptured here, where its reports stay visible.
SANITIZE_VENV := .venv-sanitize
SANITIZE_BIN := $(SANITIZE_VENV)/bin
SANITIZE_LOGS := build/sanitize-logs
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1
SANITIZE_ENV := KESTRIX_SANITIZE=1 PYTHONMALLOC=malloc \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$(CURDIR)/$(SANITIZE_LOGS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(SANITIZE_BIN)/python:
	$(PYTHON) -m venv $(SANITIZE_VENV)
	$(SANITIZE_BIN)/python -m pip install -q --upgrade pip

sanitize: $(SANITIZE_BIN)/python
	CXX=g++ $(SANITIZE_BIN)/pip install -q --config-settings=install.strip=false \
		--config-settings=cmake.define.KESTRIX_EXTRA_FLAGS="$(SANITIZE_FLAGS)" ".[test]"
	rm -rf $(SANITIZE_LOGS) && mkdir -p $(SANITIZE_LOGS)
	status=0; $(SANITIZE_ENV) $(SANITIZE_BIN)/python -m pytest -q --capture=sys -p no:cacheprovider tests \
		|| status=$$?; \
	if cat $(SANITIZE_LOGS)/* 2>/dev/null | grep -qv 'WARNING: AddressSanitizer failed to allocate'; then \
		echo "sanitizer reports:" >&2; cat $(SANITIZE_LOGS)/* >&2; exit 1; fi; \
	exit $$status

# OpenBLAS's forced core type slows NumPy; the benchmark alone runs without it
# (bench/results.md records the kernel). BENCH_ARGS=--quick for a short run.
bench: install
	$(BIN)/pip install -q numpy $(BENCH_DEPS)
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(BIN)/python bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build dist *.egg-info .venv-numpy1 .venv-python* $(SANITIZE_VENV)
