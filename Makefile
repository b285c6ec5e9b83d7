# Set-up commands: `make demo` and `make test` install what is missing, build and run.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# WERROR=ON (as in CI) turns every compiler warning into an error.
WERROR ?= OFF
CLANG_FORMAT ?= clang-format-19
export PYTHONPATH := $(CURDIR)/python
export PATH := /usr/bin:$(PATH)

.PHONY: deps configure build test test-cpp test-python test-sanitize robustness robustness-sample \
  robustness-record fuzz lint lint-format lint-python lint-layers demo bench \
  venv-install clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON) -DTL_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

test-python: build
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-python

# Sanitizer run (not part of `make test`): ASan+UBSan (with float-to-integer overflow checks)
# over ctest and pytest in build-asan;
# `make test-sanitize SANITIZE=thread` runs ctest under TSan in build-tsan (pytest is not run
# under TSan: the uninstrumented interpreter makes it noise).
# The instrumented module stays in the build dir (TL_PACKAGE_ROOT and PYTHONPATH point at it); the
# interpreter needs the ASan runtime and libstdc++ preloaded and plain malloc (so ASan sees the
# frees of Python objects); -s lets a sanitizer report through.
SANITIZE ?= address,undefined,float-cast-overflow
SAN_BUILD_DIR ?= $(if $(filter thread,$(SANITIZE)),build-tsan,build-asan)
SAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/cmake/tsan.supp

# LSan also runs in the build (gtest discovery of test_bindings starts an interpreter).
test-sanitize: export LSAN_OPTIONS = suppressions=$(CURDIR)/cmake/lsan.supp
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTL_SANITIZE=$(SANITIZE) -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DPython_EXECUTABLE=$(PYTHON) \
	  -DTL_WERROR=$(WERROR)
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)
ifeq ($(SANITIZE),thread)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD_DIR) -j $(JOBS) --output-on-failure
else
	$(SAN_ENV) ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(SAN_BUILD_DIR) -j $(JOBS) --output-on-failure
	$(SAN_ENV) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  TL_PACKAGE_ROOT=$(CURDIR)/$(SAN_BUILD_DIR)/python PYTHONPATH=$(CURDIR)/$(SAN_BUILD_DIR)/python $(PYTHON) -m pytest -q -s -p no:cacheprovider tests/python
endif

# Bad-input sweep (tests/robustness): the test suite's recorded calls replayed with one argument
# replaced at a time, each case in a forked child under a memory and a time limit.
# `make robustness` runs every case on the release module; `make robustness-sample` (in CI) a
# fixed sample under the ASan+UBSan module of `make test-sanitize` (built here if missing);
# `make robustness-record` records the corpus anew from tests/python.
ROBUSTNESS_SAMPLE ?= 3000
robustness: build
	$(PYTHON) tests/robustness/sweep.py --jobs $$(( $(JOBS) / 2 > 0 ? $(JOBS) / 2 : 1 ))

robustness-record: build
	$(PYTHON) tests/robustness/record.py

# Under ASan an allocation past the address-space limit ends the child with the sanitizer's
# out-of-memory report, which the sweep counts as a failure.
robustness-sample: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTL_SANITIZE=address,undefined,float-cast-overflow -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
	  -DPython_EXECUTABLE=$(PYTHON) -DTL_WERROR=$(WERROR)
	cmake --build build-asan -j $(JOBS) --target _core
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=0 \
	  PYTHONMALLOC=malloc LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  PYTHONPATH=$(CURDIR)/build-asan/python $(PYTHON) tests/robustness/sweep.py --sample $(ROBUSTNESS_SAMPLE) \
	  --jobs $$(( $(JOBS) / 2 > 0 ? $(JOBS) / 2 : 1 )) --timeout 60 --grace 20 --memory 4096 --huge 200000

# Lint: formatting (.clang-format, clang-format 19), pyflakes, and the include layers
# (scripts/check_layers.py). `make lint` runs all three and fails if any does.
CXX_SOURCES = $(shell find src bindings tests bench -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)
PY_SOURCES = $(shell find python tests scripts bench examples -name '*.py' -not -path '*/__pycache__/*' | sort)
# The package re-exports _core with a star import on purpose; pyflakes has no per-line suppression.
PYFLAKES_ACCEPTED = ^python/talvoris/__init__\.py:[0-9:]+ .*_core.*\*

lint: deps
	@status=0; \
	$(MAKE) --no-print-directory lint-format || status=1; \
	$(MAKE) --no-print-directory lint-python || status=1; \
	$(MAKE) --no-print-directory lint-layers || status=1; \
	exit $$status

lint-format:
	@echo "$(CLANG_FORMAT) --dry-run -Werror: $(words $(CXX_SOURCES)) files"
	@$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES) && echo "clang-format: ok"

lint-python:
	@out="$$($(PYTHON) -m pyflakes $(PY_SOURCES) 2>&1 | grep -Ev '$(PYFLAKES_ACCEPTED)')"; \
	if [ -n "$$out" ]; then echo "$$out"; exit 1; fi; echo "pyflakes: ok"

lint-layers:
	$(PYTHON) scripts/check_layers.py

# libFuzzer harnesses of every parser of outside input (clang, ASan+UBSan, in build-fuzz), each run
# for FUZZ_SECONDS on its committed corpus.
FUZZ_SECONDS ?= 30
fuzz:
	JOBS=$(JOBS) ./fuzz/run.sh $(FUZZ_SECONDS)

demo: build
	$(PYTHON) examples/quickstart.py
	$(PYTHON) examples/survival_demo.py
	$(PYTHON) examples/mixed_demo.py
	$(PYTHON) examples/xml_demo.py
	$(PYTHON) examples/viz_demo.py
	$(PYTHON) examples/design_demo.py
	$(PYTHON) examples/viz_kinds_demo.py
	$(PYTHON) examples/ode_demo.py
	$(PYTHON) examples/risk_demo.py
	$(PYTHON) examples/timeseries_demo.py
	$(PYTHON) examples/churn_demo.py
	$(PYTHON) examples/pk_demo.py
	$(PYTHON) examples/population_demo.py
	$(PYTHON) examples/pmx_tools_demo.py
	$(PYTHON) examples/combine_demo.py
	$(PYTHON) examples/unbinned_demo.py

bench: build
	./bench/run.sh $(BUILD_DIR)

# Install the package into a virtual environment: make venv-install VENV=/path/to/venv
venv-install: build
	@test -n "$(VENV)" || (echo "usage: make venv-install VENV=/path/to/venv" && exit 1)
	$(VENV)/bin/python -c "import sysconfig,shutil,sys; d=sysconfig.get_paths()['platlib']; shutil.rmtree(d+'/talvoris', ignore_errors=True); shutil.copytree('python/talvoris', d+'/talvoris', ignore=shutil.ignore_patterns('__pycache__')); print('installed into', d)"

clean:
	rm -rf $(BUILD_DIR) python/talvoris/_core*.so
