#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage on the whole tree) into build-fuzz/
# and runs them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]   long runs (default: all, 300 s each)
#   scripts/fuzz.sh --ci                     every target for 20 s (the test command)
#   scripts/fuzz.sh --list                   the target names
#
# TARGET is a name of --list, with or without its "fuzz_" prefix. Targets run
# side by side, JOBS at a time (default: the number of cores). Each target
# starts from its seeds in tests/fuzz/corpus/<target>/ (never written) and
# from what earlier runs found in build-fuzz/fuzz-work/<target>/ (kept).
#
# A crash (sanitizer report, failed check, timeout, out of memory) fails the
# run; the input is saved in build-fuzz/fuzz-artifacts/<target>/ and the
# report in build-fuzz/fuzz-logs/<target>.log. To keep it as a regression
# test, copy the input into tests/fuzz/corpus/<target>/ under a name that
# says what it found (crash-<what>): the replay test of the normal build
# (ctest -L fuzz) then runs it every time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seeds=$root/tests/fuzz/corpus
jobs=${JOBS:-$(nproc)}

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

ci=0
target=all
seconds=300
case "${1:-}" in
  -h|--help) usage 0 ;;
  --ci) ci=1; seconds=20; shift ;;
  --list) ls "$seeds"; exit 0 ;;
  "") ;;
  -*) echo "fuzz.sh: unknown option '$1'" >&2; usage 2 >&2 ;;
  *) target=$1; shift
     if [ $# -gt 0 ]; then seconds=$1; shift; fi ;;
esac
if [ $# -gt 0 ]; then echo "fuzz.sh: unexpected argument '$1'" >&2; usage 2 >&2; fi
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: SECONDS must be a positive whole number, got '$seconds'" >&2
  exit 2
fi

all_targets=$(ls "$seeds")
if [ "$target" = all ]; then
  targets=$all_targets
else
  target=fuzz_${target#fuzz_}
  if ! grep -qx "$target" <<<"$all_targets"; then
    echo "fuzz.sh: no fuzz target '$target'; the targets are:" >&2
    echo "$all_targets" | sed 's/^/  /' >&2
    exit 2
  fi
  targets=$target
fi

for tool in clang clang++ cmake ninja; do
  if ! command -v $tool >/dev/null; then
    echo "fuzz.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

# The sanitizer runtimes are linked as shared libraries: the tree's shared
# libraries are linked with -Wl,--no-undefined, which the static runtimes of
# clang cannot satisfy (they live in the executable only).
rtdir=$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")
linkflags="-shared-libsan -Wl,-rpath,$rtdir"
echo "== building the fuzz targets in $build"
# The fuzz preset of CMakePresets.json, with those link flags.
CP_FUZZ_LINKFLAGS=$linkflags cmake --preset fuzz -B "$build" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; echo "fuzz.sh: configuring $build failed" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

mkdir -p "$build/fuzz-work" "$build/fuzz-artifacts" "$build/fuzz-logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its summary line goes to $build/fuzz-logs/<target>.result.
run_one() {
  local t=$1 log=$build/fuzz-logs/$1.log res=$build/fuzz-logs/$1.result
  local work=$build/fuzz-work/$t art=$build/fuzz-artifacts/$t/
  mkdir -p "$work" "$art"
  local before rc=0
  before=$(find "$seeds/$t" "$work" -type f | wc -l)
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$art" "$work" "$seeds/$t" >"$log" 2>&1 || rc=$?
  local runs after
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  after=$(find "$seeds/$t" "$work" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    printf 'PASS %-22s %4ss  %9s runs  corpus %s -> %s inputs\n' "$t" "$seconds" "${runs:-?}" \
      "$before" "$after" >"$res"
  else
    local input
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    {
      printf 'FAIL %-22s exit %s  input: %s  log: %s\n' "$t" "$rc" "${input:-none}" "$log"
      grep -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY|check failed' \
        "$log" | head -5 | sed 's/^/       /'
    } >"$res"
  fi
}

echo "== fuzzing for ${seconds}s per target, $jobs at a time"
running=0
for t in $targets; do
  rm -f "$build/fuzz-logs/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

passed=0
failed=0
for t in $targets; do
  res=$build/fuzz-logs/$t.result
  if [ -f "$res" ] && grep -q '^PASS' "$res"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    [ -f "$res" ] || echo "FAIL $t  (no result; see $build/fuzz-logs/$t.log)" >"$res"
  fi
  cat "$res"
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
