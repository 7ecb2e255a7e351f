#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzzing build.
#   run.sh check BUILD   every harness for a share of FUZZ_BUDGET seconds
#                        (60), at most FUZZ_JOBS at a time
#   run.sh long BUILD    every harness for FUZZ_SECONDS each (600), or
#                        FUZZ_RUNS executions when that is set; with
#                        FUZZ_FORK=N in N worker processes each
# FUZZ names the harnesses to run (all by default). Before fuzzing, each
# harness replays the inputs that once failed (tests/fuzz/regressions/NAME)
# and loads its seeds (tests/fuzz/corpus/NAME) and what earlier runs found
# (BUILD/corpus/NAME). A crash, sanitizer report, leak or hang fails the
# run; the input is kept in the regressions folder, to be committed with
# the fix.
set -uo pipefail

mode=${1:?usage: run.sh check|long BUILD}
build=$(cd "${2:?usage: run.sh check|long BUILD}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
jobs=${FUZZ_JOBS:-4}

harnesses=()
if [ -n "${FUZZ:-}" ]; then
  # In the order given: the slowest first makes the whole run shorter.
  for name in $FUZZ; do
    [ -x "$build/fuzz_$name" ] || { echo "fuzz: no harness $name in $build"; exit 1; }
    harnesses+=("$name")
  done
else
  for bin in "$build"/fuzz_*; do
    [ -x "$bin" ] && harnesses+=("${bin##*/fuzz_}")
  done
fi
if [ ${#harnesses[@]} -eq 0 ]; then echo "fuzz: no harness in $build"; exit 1; fi

count=${#harnesses[@]}
slots=$((jobs < count ? jobs : count))
limits=()
if [ "$mode" = check ]; then
  rounds=$(((count + slots - 1) / slots))
  seconds=$((${FUZZ_BUDGET:-60} / rounds))
  limits=(-max_total_time="$seconds" -timeout=10)
else
  limits=(-max_total_time="${FUZZ_SECONDS:-600}" -timeout=25)
  [ -n "${FUZZ_RUNS:-}" ] && limits=(-runs="$FUZZ_RUNS" -timeout=25)
  # Several worker processes per harness, executions counted together.
  [ -n "${FUZZ_FORK:-}" ] && limits+=(-fork="$FUZZ_FORK")
fi
# The code's own output is dropped; every failure ends with status 1.
quiet=(-close_fd_mask=3 -error_exitcode=1 -timeout_exitcode=1)
logs=$build/fuzz-logs
mkdir -p "$logs"

# One harness: the regressions, then fuzzing. Status 0, 75 (skipped) or 1.
run_one() {
  local name=$1 bin=$build/fuzz_$1
  local seeds=$here/corpus/$name regress=$here/regressions/$name work=$build/corpus/$name
  local log=$logs/$name.log
  mkdir -p "$work" "$regress"
  : > "$log"
  local old=("$regress"/*)
  if [ -e "${old[0]}" ]; then
    "$bin" "${quiet[@]}" -timeout=25 "${old[@]}" >> "$log" 2>&1
    local status=$?
    [ $status -eq 0 ] || return $((status == 75 ? 75 : 1))
  fi
  "$bin" "${limits[@]}" "${quiet[@]}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$regress/" "$work" "$seeds" >> "$log" 2>&1
  local status=$?
  [ $status -eq 0 ] || return $((status == 75 ? 75 : 1))
}

# Executions and coverage from a finished log.
figures() {
  local log=$logs/$1.log
  local runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-20s %12s execs  cov %6s  ft %7s' "$1" "${runs:-?}" "${cov:-?}" "${ft:-?}"
}

running=0
for name in "${harnesses[@]}"; do
  if [ $running -ge $slots ]; then wait -n; running=$((running - 1)); fi
  rm -f "$logs/$name.status"
  (run_one "$name"; echo $? > "$logs/$name.status") &
  running=$((running + 1))
done
wait

failed=0
for name in "${harnesses[@]}"; do
  status=$(cat "$logs/$name.status" 2>/dev/null || echo 1)
  case $status in
    0) echo "fuzz: $(figures "$name")  ok" ;;
    75) echo "fuzz: $name skipped: $(grep -m1 '^skipped:' "$logs/$name.log" | cut -d' ' -f2-)" ;;
    *)
      failed=1
      echo "fuzz: $(figures "$name")  FAILED (log $logs/$name.log)"
      # A harness that may start no process has its frames named here.
      symbolize=cat
      command -v asan_symbolize-14 > /dev/null && symbolize=asan_symbolize-14
      grep -E -A30 '^==[0-9]+==ERROR|^SUMMARY|deadly signal|Test unit written|^ALARM|out-of-memory' "$logs/$name.log" |
        head -60 | $symbolize
      ;;
  esac
done
exit $failed
