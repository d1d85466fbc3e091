# The two commands of a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CI ?=

.PHONY: run test deps build build-asan test-asan test-tsan fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset debug $(if $(CI),-DVELMOR_WERROR=ON) >/dev/null
	cmake --build --preset debug -j $(JOBS)

run: build
	@scripts/run-dev

test: build
	ctest --preset debug -j $(JOBS)
	@if [[ -n "$(CI)" ]]; then $(MAKE) --no-print-directory test-asan; fi

build-asan: deps
	cmake --preset asan $(if $(CI),-DVELMOR_WERROR=ON) >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

clean:
	rm -rf build
