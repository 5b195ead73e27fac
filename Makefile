# Two entry points for a fresh machine: `make serve` and `make test`.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)

.PHONY: serve test system venv install ctest pytest pytest-scalar check-pythons dev

# The launcher starts `uv run brenmoor run ...`: uv must come from this environment and
# run the installed service in it as it is, with no sync, resolution or download.
UV_ENV := PATH="$(abspath $(VENV))/bin:$$PATH" UV_PROJECT_ENVIRONMENT="$(abspath $(VENV))" \
	UV_NO_SYNC=1 UV_OFFLINE=1 UV_PYTHON_DOWNLOADS=never

# Install everything, then start the task service on its defaults (0.0.0.0:9001).
# Extra launcher options: make serve ARGS="--port 8000 --workers 4"
serve: install
	$(UV_ENV) $(PY) -m tessivar_serving.run $(ARGS)

# Install everything, then run every test: the C++ core, the Python suite, the kit tests
# once more on the scalar (non-SIMD) paths, and the build-and-import check on the other
# supported interpreters.
test: install ctest pytest pytest-scalar check-pythons

system:
	scripts/install-system

$(PY):
	$$(scripts/find-python 3.11) -m venv $(VENV)

venv: system $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt

install: venv
	$(PY) -m pip install -q --no-build-isolation .

ctest: system venv
	$(VENV)/bin/cmake -S . -B build/ctest -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DTESSIVAR_PYTHON=OFF -DTESSIVAR_TESTS=ON
	$(VENV)/bin/cmake --build build/ctest -j $(JOBS)
	$(VENV)/bin/ctest --test-dir build/ctest --output-on-failure -j $(JOBS)

pytest: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider

# TESSIVAR_SCALAR=1 makes the core take its scalar paths even where the processor has AVX2.
pytest-scalar: install
	cd tests && TESSIVAR_SCALAR=1 ../$(PY) -m pytest -q -p no:cacheprovider test_kit_*.py

check-pythons: system
	scripts/check-pythons 3.12 3.13

# Developer build: the extension lands in python/tessivar, use PYTHONPATH=python.
dev: venv
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DTESSIVAR_TESTS=ON -DTESSIVAR_INPLACE=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/dev -j $(JOBS)
