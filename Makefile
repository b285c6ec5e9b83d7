# Set-up commands: `make demo` and `make test` install what is missing, build and run.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/python
export PATH := /usr/bin:$(PATH)

.PHONY: deps configure build test test-cpp test-python demo bench venv-install clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

test-python: build
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-python

demo: build
	$(PYTHON) examples/quickstart.py

bench: build
	./bench/run.sh $(BUILD_DIR)

# Install the package into a virtual environment: make venv-install VENV=/path/to/venv
venv-install: build
	@test -n "$(VENV)" || (echo "usage: make venv-install VENV=/path/to/venv" && exit 1)
	$(VENV)/bin/python -c "import sysconfig,shutil,sys; d=sysconfig.get_paths()['platlib']; shutil.rmtree(d+'/talvoris', ignore_errors=True); shutil.copytree('python/talvoris', d+'/talvoris', ignore=shutil.ignore_patterns('__pycache__')); print('installed into', d)"

clean:
	rm -rf $(BUILD_DIR) python/talvoris/_core*.so
