#!/bin/bash
# scripts/ci-ctest against small ctest projects of its own, one for each thing it must catch: a
# scenario that passes on its retry passes (and is named), a skip for a reason the machine
# qualifies for, or for a reason it does not know, a skip that ctest counted as a pass, a unit test
# that failed once and a scenario that failed twice each fail CI.
# usage: ci_ctest_test.sh <scripts/ci-ctest>
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A test that prints gtest's lines of a skip with `reason` and exits with the scenarios' skip code.
skip() { echo "sh -c \"echo 'a_test.cpp:7: Skipped'; echo '$1'; echo '[  SKIPPED ] A.B (0 ms)'; exit 77\""; }
# A test that fails on its first run and passes on the next.
flaky() { echo "sh -c \"if [ -e \${CMAKE_BINARY_DIR}/$1.ran ]; then exit 0; fi; touch \${CMAKE_BINARY_DIR}/$1.ran; exit 1\""; }

# expect <case> <exit status> <text the output must hold> <tests: name label command...>
expect() {
  local name=$1 want=$2 text=$3
  shift 3
  local dir=$work/$name
  mkdir -p "$dir"
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(ci_ctest_case NONE)'
    echo 'set(VELMOR_UPDATE_ENDPOINT "" CACHE STRING "")'
    echo 'enable_testing()'
    while (($#)); do
      echo "add_test(NAME $1 COMMAND $3)"
      echo "set_tests_properties($1 PROPERTIES LABELS $2 SKIP_RETURN_CODE 77)"
      shift 3
    done
  } >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" >/dev/null || { echo "$name: the project did not configure"; failures=$((failures + 1)); return; }
  local out status
  out=$("$check" "$dir/build" -- --test-dir "$dir/build" 2>&1)
  status=$?
  if [[ $status != "$want" || $out != *"$text"* ]]; then
    echo "$name: exit $status (want $want), the output should hold \"$text\":"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "$name: ok"
  fi
}

expect retried_scenario 0 "PASSED ONLY ON ITS RETRY: e2e_flaky" \
  good unit true \
  e2e_flaky e2e "$(flaky e2e_flaky)" \
  helper unit "$(skip 'only run by TheParentTest')"
expect unknown_skip 1 "planted skipped for a reason this check does not know: get_snapshot has no body" \
  good unit true \
  planted e2e "$(skip 'get_snapshot has no body in this build')"
expect qualifying_skip 1 "feed skipped on a machine that qualifies: this build checks the real feed" \
  feed unit "$(skip 'this build checks the real feed')"
expect skip_counted_as_pass 1 "hidden: gtest skipped a test but ctest counted it as passed" \
  hidden e2e "sh -c \"echo '[  SKIPPED ] A.B (0 ms)'\""
expect unit_retried 1 "unit_flaky failed" \
  unit_flaky unit "$(flaky unit_flaky)"
expect scenario_failed_twice 1 "e2e_broken failed twice" \
  e2e_broken e2e false

exit $((failures > 0))
