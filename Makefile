# Thin driver over CMake so that the everyday commands stay short.
#   make demo    build (Release) and run every program on examples/
#   make check   build and run the whole test suite
#   make bench   build and time the programs on large generated inputs
#   make fuzz    feed the sanitized programs mutated inputs
# WERROR=1 turns warnings into errors.

WERROR ?= 0
CMAKE_FLAGS = -DSUITE_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
JOBS ?= $(shell nproc)

.PHONY: all build build-sanitize demo check check-sanitize bench fuzz install clean deps deps-bench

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

check: build
	ctest --preset release -j $(JOBS)

build-sanitize: deps
	cmake --preset sanitize $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset sanitize -j $(JOBS)

check-sanitize: build-sanitize
	ctest --preset sanitize -j $(JOBS)

bench: deps-bench build
	/usr/bin/python3 bench/run.py build

FUZZ_SECONDS ?= 30
fuzz: build-sanitize
	/usr/bin/python3 fuzz/run.py build-sanitize --seconds $(FUZZ_SECONDS) $(if $(FUZZ_SEED),--seed $(FUZZ_SEED))

install: build
	cmake --install build $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf build build-sanitize
