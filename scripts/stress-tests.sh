#!/usr/bin/env bash
# Runs the whole test suite of both trees again and again on a busy machine,
# to find the tests that fail only now and then (a test that fails one run in
# eight fails one landing in eight).
#
#   scripts/stress-tests.sh [-r RUNS] [-s SPINNERS] [-j JOBS] [-n]
#
# Builds both trees as `make test` does, starts SPINNERS processes that keep a
# CPU busy each (default: one per two CPUs), then runs the normal tree's suite
# and the ThreadSanitizer tree's suite RUNS times each (default 5), every run
# in a random order, and prints each test that failed: how often, in which
# runs, and the first lines of its first failure. The spinners stop when the
# script ends, however it ends (they also watch this script's process and end
# with it if it is killed outright). Each run's full log is kept under
# build/stress/. The exit status is 1 when any test failed. -n skips the
# build (the trees as they are).
set -euo pipefail
cd "$(dirname "$0")/.."

CPUS=$(nproc)
RUNS=${STRESS_RUNS:-5}
SPINNERS=${STRESS_SPINNERS:-$(( CPUS / 2 ))}
JOBS=${JOBS:-$CPUS}
BUILD_DIR=${BUILD_DIR:-build}
TSAN_DIR=${TSAN_DIR:-build-tsan}
BUILD=1

while getopts "r:s:j:nh" opt; do
  case "$opt" in
    r) RUNS=$OPTARG ;;
    s) SPINNERS=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    n) BUILD=0 ;;
    *) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96")
case "$BUILD_DIR" in
  /*) OUT="$BUILD_DIR/stress" ;;
  *) OUT="$PWD/$BUILD_DIR/stress" ;;
esac

if [ "$BUILD" = 1 ]; then make build tsan JOBS="$JOBS"; fi

rm -rf "$OUT"
mkdir -p "$OUT"

spinner_pids=()
stop_spinners() {
  if [ ${#spinner_pids[@]} -gt 0 ]; then
    kill "${spinner_pids[@]}" 2>/dev/null || true
    wait "${spinner_pids[@]}" 2>/dev/null || true
    spinner_pids=()
  fi
}
trap stop_spinners EXIT
trap 'stop_spinners; exit 130' INT
trap 'stop_spinners; exit 143' TERM

script_pid=$$
for ((i = 0; i < SPINNERS; i++)); do
  # Spins, and looks up now and then whether this script still runs.
  bash -c 'while kill -0 '"$script_pid"' 2>/dev/null; do for ((k = 0; k < 200000; k++)); do :; done; done' &
  spinner_pids+=("$!")
done

echo "Stress run: $RUNS runs of each tree, $SPINNERS spinning processes, ctest -j $JOBS, $CPUS CPUs ($(uptime | sed 's/.*load/load/'))"

# One line per failed test of a run: "<tree> <run> <test>", and its first
# failure lines in $OUT/<tree>-<run>/<test>.txt.
failures="$OUT/failures.txt"
: >"$failures"

run_suite() {
  local tree=$1 dir=$2 timeout=$3 run=$4
  local log="$OUT/$tree-$run"
  mkdir -p "$log"
  local started=$SECONDS status=0
  (cd "$dir" && "${XVFB[@]}" ctest -j "$JOBS" --schedule-random --timeout "$timeout") >"$log/console.txt" 2>&1 || status=$?
  cp "$dir/Testing/Temporary/LastTest.log" "$log/ctest.log" 2>/dev/null || : >"$log/ctest.log"
  local summary
  summary=$(grep -E "tests passed" "$log/console.txt" | tail -1 || true)
  echo "  $tree run $run: ${summary:-no summary (ctest exited with $status)} in $((SECONDS - started)) s ($(uptime | sed 's/.*load/load/'))"
  # Each test's block in the detailed log ends with its status line; every
  # block whose status is not a pass is a failure. A skipped test is a pass
  # with a reason ("Test Pass Reason:", the skip expression found). Its first
  # failure lines are the output lines that say what went wrong, with a
  # little context.
  awk -v tree="$tree" -v run="$run" -v dir="$log" -v list="$failures" '
    function keep(line) { if (n < 2000) buf[n++] = line }
    function first_lines(file,   i, shown, ctx) {
      shown = 0; ctx = 0
      for (i = 0; i < n && shown < 12; i++) {
        if (buf[i] ~ /Failure|FAILED|error:|WARNING: ThreadSanitizer|ERROR: AddressSanitizer|SUMMARY:|terminate called|Segmentation|Abort|Timeout|Exception/) ctx = 5
        if (ctx > 0) { print buf[i] > file; shown++; ctx-- }
      }
      if (shown == 0) for (i = (n > 12 ? n - 12 : 0); i < n; i++) print buf[i] > file
      close(file)
    }
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; inout = 0; after = 0; next }
    name != "" && /^Output:$/ { inout = 1; getline; next }
    inout && /^<end of output>$/ { inout = 0; after = 1; next }
    inout { keep($0); next }
    after && /^Test time/ { if ($0 ~ /Timeout/) keep($0); next }
    after && (/^Test / || /\*\*\*/) {
      after = 0
      if ($0 != "Test Passed." && $0 != "Test Pass Reason:") {
        keep($0)
        safe = name; gsub(/[^A-Za-z0-9_.-]/, "_", safe)
        first_lines(dir "/" safe ".txt")
        print tree, run, name >> list
      }
      name = ""
    }
  ' "$log/ctest.log"
  # A run that broke off (a crashed ctest, a test never reported) shows as a
  # failure of the run itself.
  if [ "$status" -ne 0 ] && ! grep -q "^$tree $run " "$failures"; then
    echo "$tree $run (the-run-itself:-ctest-exited-with-$status,-see-$log/console.txt)" >>"$failures"
  fi
}

for ((run = 1; run <= RUNS; run++)); do
  run_suite normal "$BUILD_DIR" 600 "$run"
  run_suite tsan "$TSAN_DIR" 900 "$run"
done

stop_spinners

echo
if [ ! -s "$failures" ]; then
  echo "Stress report: no failure in $RUNS runs of each tree, beside $SPINNERS spinning processes."
  exit 0
fi

echo "Stress report: failed tests (tree, test: failures of runs, the runs, first failure lines)"
sort "$failures" | awk '{ key = $1 " " $3; runs[key] = runs[key] (runs[key] ? "," : "") $2; count[key]++ }
  END { for (k in count) print k, count[k], runs[k] }' | sort | while read -r tree name count runlist; do
  echo
  first_run=${runlist%%,*}
  # How ctest saw it end (Failed, SEGFAULT, Timeout, ...), from its own list.
  how=$(grep -F -- " - $name (" "$OUT/$tree-$first_run/console.txt" 2>/dev/null | sed 's/.*(\(.*\))$/\1/' | head -1 || true)
  echo "== $tree: $name: failed $count of $RUNS (runs $runlist)${how:+; run $first_run: $how}"
  safe=$(printf '%s' "$name" | sed 's/[^A-Za-z0-9_.-]/_/g')
  file="$OUT/$tree-$first_run/$safe.txt"
  if [ -f "$file" ]; then sed 's/^/    /' "$file"; fi
done
exit 1
