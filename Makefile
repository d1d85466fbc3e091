# The two commands of a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CI ?=
# ccache hits across clones in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

WERROR := $(if $(CI),-DVELMOR_WERROR=ON)
# In CI each tree's tests run through scripts/ci-ctest: a scenario (label e2e) that fails gets one
# more try, since the desktop scenarios can still miss a page's answer on a loaded machine, and
# each one that passes only then is printed; any other failure fails CI, and so does a skipped test
# whose reason this machine qualifies for.
run_tests = $(if $(CI),scripts/ci-ctest build/$(1) --,ctest) --preset $(1) -j $(JOBS)

.PHONY: run test test-debug deps build build-run build-asan test-asan test-tsan fuzz bench clean ci-configure-asan \
  ci-configure-tsan ci-configure-fuzz ci-build-asan ci-build-tsan ci-build-fuzz ci-test-asan ci-test-tsan ci-fuzz

deps:
	@scripts/install-deps

build: deps
	cmake --preset debug $(WERROR) >/dev/null
	cmake --build --preset debug -j $(JOBS)

# What `make run` starts: the program (with its resources), the devserver and the development
# sign-in tool. The tests and scenarios build with `make test`.
RUN_TARGETS = velmor velmor-devserver velmor-dev-sign-in

build-run: deps
	cmake --preset debug $(WERROR) >/dev/null
	cmake --build --preset debug -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
	@scripts/run-dev

test: build
ifdef CI
	@$(MAKE) --no-print-directory -j 4 ci-test-asan ci-test-tsan ci-fuzz
else
	@$(MAKE) --no-print-directory test-debug
endif

ASAN_TESTS = $(call run_tests,asan)
TSAN_TESTS = $(call run_tests,tsan)
FUZZ_RUN = build/fuzz/src/formats/json_fuzz -max_total_time=60 -print_final_stats=1

test-debug: build
	$(call run_tests,debug)
	cd ui && npm test

# In CI the sanitizer trees build beside the debug tests at the lowest priority (nice 19): the
# scenarios mostly wait on real time, and a build that yields the processor to them whenever they
# run does not hold them up. Each tree's tests still run on their own, after the debug tests and
# then after the asan tests; the fuzz minute runs beside the tsan tests, as before. A build's or the
# fuzz run's output goes to its log under build/, printed when it ends (a build's only if it fails).
IDLE := nice -n 19
# The three trees are configured at once, beside the debug tests, so that no configure step (the
# clang tree's takes up to a minute on a busy machine) waits between one build and the next.
ci-configure-asan: deps
	@cmake --preset asan $(WERROR) >/dev/null
ci-configure-tsan: deps
	@cmake --preset tsan >/dev/null
ci-configure-fuzz: deps
	@cmake --preset fuzz >/dev/null
ci-build-asan: ci-configure-asan
	@$(IDLE) cmake --build --preset asan -j $(JOBS) >build/ci-build-asan.log 2>&1 || { cat build/ci-build-asan.log; exit 1; }
ci-build-tsan: ci-configure-tsan ci-build-asan
	@$(IDLE) cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS) >build/ci-build-tsan.log 2>&1 || \
	  { cat build/ci-build-tsan.log; exit 1; }
ci-build-fuzz: ci-configure-fuzz ci-build-tsan
	@$(IDLE) cmake --build --preset fuzz -j $(JOBS) --target json_fuzz >build/ci-build-fuzz.log 2>&1 || \
	  { cat build/ci-build-fuzz.log; exit 1; }
ci-test-asan: test-debug ci-build-asan
	$(ASAN_TESTS)
ci-test-tsan: ci-test-asan ci-build-tsan
	$(TSAN_TESTS)
ci-fuzz: ci-test-asan ci-build-fuzz
	@$(FUZZ_RUN) >build/ci-fuzz.log 2>&1; status=$$?; cat build/ci-fuzz.log; exit $$status

build-asan: deps
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	$(ASAN_TESTS)

# The modules with threads, under ThreadSanitizer (their tests carry the label tsan). In CI the
# fuzz minute runs beside them, on one core. The sanitizer and fuzz presets keep line tables only
# (-g1): their reports need no more, and full debug information is a quarter of the tsan tree's
# compile time at -O2 and about a tenth of the asan tree's (where the assembler alone reads 37 MB
# for one test file).
TSAN_TARGETS = util_test settings_test capture_test pieces_test platform_test session_test runtime_test queue_test api_test auth_test ipc_test app_test tray_test mute_test power_test transcribe_test detect_test badge_test update_test firstrun_test
test-tsan: deps
	# Warnings are held to in the debug and asan builds; -O2 here only adds GCC's false positives.
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	$(TSAN_TESTS)

# The JSON reader under libFuzzer for a minute.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target json_fuzz
	$(FUZZ_RUN)

# The benchmarks beside their goals; not part of `make test` or CI.
bench: deps
	@scripts/bench

clean:
	rm -rf build
