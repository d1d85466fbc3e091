# The two commands of a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CI ?=
# ccache hits across clones in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

WERROR := $(if $(CI),-DVELMOR_WERROR=ON)
# In CI a test that fails gets one more try: the desktop scenario can still miss a page's answer
# on a loaded machine.
RETRY := $(if $(CI),--repeat until-pass:2)

.PHONY: run test deps build build-asan test-asan test-tsan fuzz bench clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset debug $(WERROR) >/dev/null
	cmake --build --preset debug -j $(JOBS)

run: build
	@scripts/run-dev

test: build
	ctest --preset debug -j $(JOBS) $(RETRY)
	cd ui && npm test
	@if [[ -n "$(CI)" ]]; then $(MAKE) --no-print-directory test-asan && $(MAKE) --no-print-directory -j 2 --output-sync=target test-tsan fuzz; fi

build-asan: deps
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS) $(RETRY)

# The modules with threads, under ThreadSanitizer (their tests carry the label tsan). In CI the
# fuzz minute runs beside them, on one core. The tsan preset keeps line tables only (-g1): its
# reports need no more, and full debug information at -O2 is a quarter of that tree's compile time.
TSAN_TARGETS = util_test settings_test capture_test pieces_test platform_test session_test runtime_test queue_test api_test auth_test ipc_test app_test tray_test mute_test power_test transcribe_test detect_test badge_test update_test firstrun_test
test-tsan: deps
	# Warnings are held to in the debug and asan builds; -O2 here only adds GCC's false positives.
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS) $(RETRY)

# The JSON reader under libFuzzer for a minute.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target json_fuzz
	build/fuzz/src/formats/json_fuzz -max_total_time=60 -print_final_stats=1

# The benchmarks beside their goals; not part of `make test` or CI.
bench: deps
	@scripts/bench

clean:
	rm -rf build
