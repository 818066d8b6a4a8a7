#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build (build/),
# an AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/) and a
# ThreadSanitizer build with clang (build-tsan/), then the plug-in and the
# host built on upstream libhv with their tests, normal (build-libhv/) and
# with ASan + UBSan (build-libhv-asan/), then every fuzz target for a short
# bounded time (build-fuzz/), then the aarch64 cross-build with its tests
# under qemu-user (build-aarch64/, and build-aarch64-libhv/), and the device
# kit made from the latter (tests/scripts/device_kit_test.sh). libhv comes from
# scripts/build-libhv.sh (CP_LIBHV_ROOT, CP_LIBHV_TARBALL or
# ../shared/third_party/libhv-1.3.4.tar.gz); without it that variant is
# skipped with one line saying why. The web console's tests run against
# the normal build, and so do the format check and clang-tidy
# (scripts/lint.sh).
# Each build is a preset of CMakePresets.json (`cmake --preset tsan`
# reproduces that leg). Extra ctest arguments: CTEST_ARGS="...".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
jobs=${JOBS:-$(nproc)}

# run_suite PRESET [cmake arguments...]: configure, build and test one leg.
run_suite() {
  local preset=$1; shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # shellcheck disable=SC2086
  ctest --preset "$preset" -j "$jobs" ${CTEST_ARGS:-}
}

status=0
echo "== normal build"
run_suite default || status=1
echo "== web console: unit and browser tests (against build/)"
CP_BUILD_DIR=$PWD/build tests/browser/run.sh || status=1
echo "== format (clang-format) and static analysis (clang-tidy, over build/)"
scripts/lint.sh build || status=1
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite asan || status=1
echo "== ThreadSanitizer build (clang)"
# halt_on_error: a report ends the process at once, so a race in a daemon
# started by a test fails that test through the daemon's exit status.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  run_suite tsan || status=1

echo "== libhv build: the plug-in and webconfigd on upstream libhv"
libhv_status=0
libhv_log=$(mktemp)
libhv_prefix=$(scripts/build-libhv.sh build-libhv 2>"$libhv_log") || libhv_status=$?
[ $libhv_status -eq 2 ] || cat "$libhv_log" >&2
if [ $libhv_status -eq 0 ]; then
    libhv=(-DCP_LIBHV_ROOT="$libhv_prefix")
    run_suite libhv "${libhv[@]}" || status=1
    echo "== libhv build with AddressSanitizer + UndefinedBehaviorSanitizer"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      run_suite libhv-asan "${libhv[@]}" || status=1
    echo "== libhv build with ThreadSanitizer (clang; libhv built with it too)"
    # libhv's own unguarded fields are listed in scripts/tsan-libhv.supp.
    if tsan_prefix=$(CC=clang CXX=clang++ scripts/build-libhv.sh build-libhv-tsan \
            -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread); then
        TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan-libhv.supp \
          run_suite libhv-tsan -DCP_LIBHV_ROOT="$tsan_prefix" || status=1
    else
        status=1
    fi
elif [ $libhv_status -eq 2 ]; then
    echo "test.sh: libhv variant skipped: $(sed 's/^build-libhv: no libhv: //' "$libhv_log")"
else
    status=1
fi
rm -f "$libhv_log"

echo "== fuzz targets: a short bounded run of each (clang, libFuzzer)"
scripts/fuzz.sh --ci || status=1

echo "== aarch64 cross-build, tests under qemu-user"
scripts/cross-test.sh || status=1
echo "== device kit: scripts/device-kit.sh on the aarch64 libhv build just made"
tests/scripts/device_kit_test.sh || status=1

if [ $status -ne 0 ]; then echo "test.sh: FAILED"; else echo "test.sh: all suites passed"; fi
exit $status
