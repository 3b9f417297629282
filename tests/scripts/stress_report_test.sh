#!/usr/bin/env bash
# The stress run's report, on small CTest projects of its own: a test that
# passes, one skipped through its skip expression and one that fails. The
# report names the failing test, in both trees and in every run, and nothing
# else; without the failing test it says there was no failure.
#
#   stress_report_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

# A CTest project in $1 whose tests are the remaining arguments (pass, skip, fail).
fake_tree() {
  local dir=$1
  shift
  mkdir -p "$dir/src"
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(fake NONE)'
    echo 'enable_testing()'
    for t in "$@"; do
      case $t in
        pass) echo 'add_test(NAME Fake.Passes COMMAND sh -c "echo all well")' ;;
        skip) echo 'add_test(NAME Fake.Skips COMMAND sh -c "echo SKIPPED: not here")'
              echo 'set_tests_properties(Fake.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")' ;;
        fail) echo 'add_test(NAME Fake.Fails COMMAND sh -c "echo some context; echo Failure: the value was 2; exit 1")' ;;
      esac
    done
  } >"$dir/src/CMakeLists.txt"
  cmake -S "$dir/src" -B "$dir/build" >/dev/null || fail "cannot configure $dir"
}

run_stress() {  # build dir of both trees, output file; prints the exit status
  local rc=0
  BUILD_DIR=$1 TSAN_DIR=$1 bash "$src/scripts/stress-tests.sh" -n -r 2 -s 1 -j 2 >"$2" 2>&1 || rc=$?
  echo "$rc"
}

fake_tree "$work/red" pass skip fail
rc=$(run_stress "$work/red/build" "$work/red.txt")
[ "$rc" = 1 ] || fail "a failing test gave exit status $rc"
grep -q '^== normal: Fake.Fails: failed 2 of 2 (runs 1,2)' "$work/red.txt" || fail "the normal tree's failure is not reported"
grep -q '^== tsan: Fake.Fails: failed 2 of 2 (runs 1,2)' "$work/red.txt" || fail "the ThreadSanitizer tree's failure is not reported"
grep -q 'Failure: the value was 2' "$work/red.txt" || fail "the first failure lines are not shown"
grep -Eq 'Fake\.(Skips|Passes)' "$work/red.txt" && fail "a test that passed or was skipped is reported"
[ -f "$work/red/build/stress/normal-1/console.txt" ] || fail "no log kept beside the build"

fake_tree "$work/green" pass skip
rc=$(run_stress "$work/green/build" "$work/green.txt")
[ "$rc" = 0 ] || fail "no failing test, yet exit status $rc"
grep -q '^Stress report: no failure in 2 runs of each tree' "$work/green.txt" || fail "no failure, yet no such report"

if [ "$status" != 0 ]; then
  for f in "$work"/red.txt "$work"/green.txt; do echo "--- $f"; cat "$f"; done
fi
exit "$status"
