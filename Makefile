# Thin driver over CMake so that the everyday commands stay short.
#   make demo    build (Release) and run every program on examples/
#   make check   build and run the whole test suite
#   make lint    the style checks: C++ by .clang-format, Python by pyflakes
#   make bench   build and time the programs on large generated inputs
#   make fuzz    coverage-guided fuzzing of every input format (AFL++)
#   make fuzz-coverage   line coverage that the kept fuzz corpus reaches
#   make check-clang, check-sanitize   the suite built by clang++, or sanitized
#   make install PREFIX=...   configure for PREFIX (default /usr/local) and install there
#   make package   the Debian packages, built by dpkg-buildpackage, in build/packages/
# WERROR=1 turns warnings into errors.

WERROR ?= 0
CMAKE_FLAGS = -DSUITE_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
JOBS ?= $(shell nproc)

.PHONY: all build build-sanitize build-clang build-fuzz build-coverage demo check check-sanitize \
	check-clang bench fuzz fuzz-coverage install package clean deps deps-bench

all: build

deps:
	@.ci/deps build test

deps-bench:
	@.ci/deps build test bench

build: deps
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: build
	@examples/demo.sh build

# The install tests build the Debian packages too (tests/test_install.py).
check: build
	@.ci/deps package
	ctest --preset release -j $(JOBS)

build-sanitize: deps
	cmake --preset sanitize $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset sanitize -j $(JOBS)

check-sanitize: build-sanitize
	ctest --preset sanitize -j $(JOBS)

# The same suite built by clang++, so that the code is held to two compilers.
build-clang: deps
	@.ci/deps clang
	cmake --preset clang $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset clang -j $(JOBS)

check-clang: build-clang
	ctest --preset clang -j $(JOBS)

# Fails on any layout .clang-format would change and on any pyflakes finding.
.PHONY: lint
lint:
	@.ci/deps lint
	.ci/lint

bench: deps-bench build
	/usr/bin/python3 bench/run.py build

# The programs instrumented by AFL++'s compiler, with the sanitizers; each
# target (FUZZ_TARGETS, default all) is fuzzed for FUZZ_SECONDS, two at a time.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
build-fuzz: deps
	@.ci/deps fuzz
	cmake --preset fuzz $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz: build-fuzz
	/usr/bin/python3 fuzz/fuzz.py run --seconds $(FUZZ_SECONDS) build-fuzz $(FUZZ_TARGETS)

build-coverage: deps
	@.ci/deps fuzz
	cmake --preset coverage $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset coverage -j $(JOBS)

fuzz-coverage: build-coverage
	/usr/bin/python3 fuzz/fuzz.py coverage build-coverage

PREFIX ?= /usr/local
install: deps
	cmake --preset release $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset release -j $(JOBS) --target install

package:
	@.ci/deps package
	.ci/package build/packages build/package-build

clean:
	rm -rf build build-sanitize build-clang build-fuzz build-coverage
