# Dorvane: `make run` builds a Release binary and serves on port 3000;
# `make test` builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PORT ?= 3000

.PHONY: run build test bench clean

build:
	bash scripts/install-deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_TESTS=OFF
	ninja -C build-release -j$(JOBS) dorvane

run: build
	./build-release/dorvane --port $(PORT)

test:
	bash scripts/run-tests

# Benchmarks against the freshly built Release binary; never part of `make test`.
bench: build
	bash bench/run-all

clean:
	rm -rf build-release build-test build-fuzz
