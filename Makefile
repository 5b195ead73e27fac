# Two entry points for a fresh machine: `make serve` and `make test`.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)

.PHONY: serve test pythons system venv install ctest typecheck pytest pytest-dispatch check-pythons dev \
	pytest-beside-builds builds-beside-pytest

# The launcher starts `uv run brenmoor run ...`: uv must come from this environment and
# run the installed service in it as it is, with no sync, resolution or download.
UV_ENV := PATH="$(abspath $(VENV))/bin:$$PATH" UV_PROJECT_ENVIRONMENT="$(abspath $(VENV))" \
	UV_NO_SYNC=1 UV_OFFLINE=1 UV_PYTHON_DOWNLOADS=never

# Install everything, then start the task service on its defaults (0.0.0.0:9001).
# Extra launcher options: make serve ARGS="--port 8000 --workers 4"
serve: install
	$(UV_ENV) $(PY) -m tessivar_serving.run $(ARGS)

# Install everything, then run every test: the C++ core, the library's types, the Python suite,
# the tests against NumPy and SciPy once more as another processor computes, and the
# build-and-import check on the other supported interpreters.
test: pythons install ctest typecheck pytest-beside-builds pytest-dispatch

# The interpreters of the build-and-import check, looked for before anything is built.
pythons:
	@for v in 3.12 3.13; do scripts/find-python "$$v" > /dev/null || exit 1; done

system:
	scripts/install-system

$(PY):
	@echo "Making the virtual environment $(VENV)..."
	py="$$(scripts/find-python 3.11)" && "$$py" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# Each install step runs again only when what it installs from changed, so a second start
# takes seconds and needs no package index: the stamps in the environment record the last run.
REQUIREMENTS_STAMP := $(VENV)/.requirements-installed
PACKAGE_STAMP := $(VENV)/.tessivar-installed
# What the installed package is built from (what a development build drops into python/,
# its extensions and their stubs, aside).
PACKAGE_SOURCES := CMakeLists.txt pyproject.toml $(shell find cpp python -type f \
	-not -name '*.so' -not -name '*.pyc' -not -path '*/__pycache__/*' \
	-not -path 'python/tessivar/_core/*' -not -path 'python/tessivar/_imaging.pyi' \
	-not -path 'python/tessivar/py.typed' 2>/dev/null)

venv: system $(REQUIREMENTS_STAMP)

$(REQUIREMENTS_STAMP): requirements-dev.txt | $(PY)
	@echo "Installing the development requirements (requirements-dev.txt) into $(VENV)..."
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

install: venv $(PACKAGE_STAMP)

$(PACKAGE_STAMP): $(REQUIREMENTS_STAMP) $(PACKAGE_SOURCES)
	@echo "Building the C++ core with CMake and installing tessivar into $(VENV)" \
		"(a first build compiles for some minutes; later ones only what changed)..."
	set -o pipefail; $(PY) -m pip install --no-build-isolation . \
		| grep --line-buffered -v "^Requirement already satisfied"
	@touch $@

# Each run of tests checks by name that every test suite or file it means to run ran, not
# skipped whole (scripts/tests_ran.py): one missing means a discovery or a filter left out more
# than it should.
ctest: system venv
	$(VENV)/bin/cmake -S . -B build/ctest -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DTESSIVAR_PYTHON=OFF -DTESSIVAR_TESTS=ON
	$(VENV)/bin/cmake --build build/ctest -j $(JOBS)
	$(VENV)/bin/ctest --test-dir build/ctest --output-on-failure --no-tests=error -j $(JOBS) \
		--output-junit $(abspath build/ctest/ctest.xml)
	$(PY) scripts/tests_ran.py ctest build/ctest/ctest.xml --suites-in cpp/tests

# The installed library against its annotations and the core's stubs (some seconds, cached).
typecheck: install
	$(PY) -m mypy -p tessivar

pytest: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider

# The Python suite keeps a processor or two busy for minutes: the later lanes' builds (the
# other interpreters' build-and-import check, the sanitizer builds) run beside it at the lowest
# priority, so they take only what it leaves and its timings stay its own. Their output goes to
# build/beside-pytest.log, shown in full where they fail. The builds run in a process group of
# their own (a shell without a terminal would start them deaf to Ctrl-C): Ctrl-C or SIGTERM
# ends that whole group, and make returns once it has ended.
pytest-beside-builds: install
	@mkdir -p build; log=build/beside-pytest.log; \
	echo "Building the other interpreters' check and the sanitizer lanes beside the suite ($$log)..."; \
	set -m; nice -n 19 $(MAKE) --no-print-directory builds-beside-pytest > $$log 2>&1 & builds=$$!; set +m; \
	stop() { trap - INT TERM; kill -TERM -- -$$builds 2>/dev/null; wait $$builds; kill -$$1 $$$$; }; \
	trap "stop INT" INT; trap "stop TERM" TERM; \
	$(MAKE) --no-print-directory pytest; status=$$?; \
	if wait $$builds; then grep -E "^(Python|sanitize)" $$log; else cat $$log; status=1; fi; \
	exit $$status

builds-beside-pytest: check-pythons
	JOBS=$(JOBS) scripts/sanitize address --build
	JOBS=$(JOBS) scripts/sanitize thread --build

# The tests that compare with NumPy, SciPy and BLAS, with the last bits of every layer
# changed: NumPy's dispatched SIMD kernels off (every group this NumPy names), OpenBLAS on its
# Sandybridge kernels, glibc's libm on its variants without FMA, and the core on the default
# variants of every dispatched loop (TESSIVAR_SCALAR=1, even where the processor has AVX2).
# scripts/check_dispatch.py first prints what took effect and stops the lane where a setting
# did nothing.
ORACLE_TESTS := test_kernels_*.py test_kit_*.py test_signal_*.py test_*fit*.py test_*grid*.py \
	test_*tasks*.py test_optimize.py test_dips.py test_powershift_detect.py test_singleshot.py \
	test_spectrum_peaks.py
NPY_DISPATCHED := import numpy; s = numpy.show_config(mode="dicts")["SIMD Extensions"]; \
	print(*s.get("found", []), *s.get("not found", []))
LIBM_WITHOUT_FMA := glibc.cpu.hwcaps=-AVX2,-FMA,-AVX512F
pytest-dispatch: install
	groups=$$($(PY) -c '$(NPY_DISPATCHED)') && cd tests && export NPY_DISABLE_CPU_FEATURES="$$groups" \
		OPENBLAS_CORETYPE=Sandybridge GLIBC_TUNABLES=$${GLIBC_TUNABLES:+$$GLIBC_TUNABLES:}$(LIBM_WITHOUT_FMA) \
		TESSIVAR_SCALAR=1 && ../$(PY) ../scripts/check_dispatch.py && \
		../$(PY) -m pytest -q -p no:cacheprovider --junitxml=../build/dispatch.xml $(ORACLE_TESTS) && \
		../$(PY) ../scripts/tests_ran.py pytest-dispatch ../build/dispatch.xml --files $(ORACLE_TESTS)

check-pythons: system
	scripts/check-pythons 3.12 3.13

# Developer build: the extension lands in python/tessivar, use PYTHONPATH=python.
dev: venv
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DTESSIVAR_TESTS=ON -DTESSIVAR_INPLACE=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/dev -j $(JOBS)

# The core under the sanitizers (scripts/sanitize), each in a build of its own (build/asan,
# build/tsan) that is never installed: AddressSanitizer and UndefinedBehaviorSanitizer over the
# CTest suite (with LeakSanitizer), the decoder, record-text, cancellation and pipeline tests and
# a fuzz run of 20,000 uploads; ThreadSanitizer over the CTest suite, the per-qubit pool tests
# and the record-text, cancellation and pipeline tests. Any report fails the run, and so does a
# run with fewer tests than its floor.
.PHONY: sanitize sanitize-address sanitize-thread
test: sanitize
sanitize: sanitize-address sanitize-thread

sanitize-address: system venv
	JOBS=$(JOBS) scripts/sanitize address

sanitize-thread: system venv
	JOBS=$(JOBS) scripts/sanitize thread
