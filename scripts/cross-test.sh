#!/usr/bin/env bash
# Cross-builds the tree for 64-bit ARM (aarch64-linux-gnu) with Debian's cross
# toolchain into build-aarch64/ and runs the test suite under qemu-user.
#
# Usage: scripts/cross-test.sh [--reduced] [ctest arguments...]
#   --reduced  build and run only the binary-contract test and the plug-in's
#              unit tests (the tests defined in tests/contract,
#              tests/plugin-core and tests/plugin-intake)
#   --no-libhv leave out the libhv variant (below)
# Environment: JOBS (parallel jobs, default nproc), CROSS_BUILD_DIR (default
# build-aarch64; the libhv variant goes to that name with -libhv).
#
# The libhv variant: libhv itself cross-built for aarch64 by
# scripts/build-libhv.sh (from CP_LIBHV_TARBALL or
# ../shared/third_party/libhv-1.3.4.tar.gz; CP_LIBHV_ROOT, meant for the
# machine's own processor, is not used here), then the plug-in and webconfigd
# on it with their tests under qemu-user. Without the archive it is skipped
# with one line saying why.
#
# Installs what is missing (as root; otherwise it prints the commands):
#   - crossbuild-essential-arm64: the cross compiler, libc and libstdc++ for
#     arm64 in /usr/aarch64-linux-gnu;
#   - qemu-user, qemu-user-binfmt, binfmt-support: the emulator, and the
#     kernel's binfmt_misc entry so that tests can start aarch64 child
#     processes (the daemon, the simulator, the CLI) like native ones;
#   - the arm64 builds of the libraries the tests link, as Debian multiarch
#     packages (dpkg --add-architecture arm64): libgtest-dev:arm64,
#     libgmock-dev:arm64, libcrypt-dev:arm64. Boost and nlohmann/json are
#     headers without architecture and come from scripts/install-deps.sh.
# Benchmarks are not cross-built (-DCP_BUILD_BENCH=OFF).
set -euo pipefail
cd "$(dirname "$0")/.."

reduced=0
with_libhv=1
while :; do
    case "${1:-}" in
        --reduced) reduced=1 ;;
        --no-libhv) with_libhv=0 ;;
        *) break ;;
    esac
    shift
done
case "${1:-}" in
    -h | --help)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
esac

build=${CROSS_BUILD_DIR:-build-aarch64}
# shellcheck source=scripts/cross-common.sh
. scripts/cross-common.sh
cross_prepare

start=$SECONDS
say "configuring $build"
cmake -S . -B "$build" -G Ninja \
    "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCP_BUILD_BENCH=OFF >/dev/null

reduced_dirs=(tests/contract tests/plugin-core tests/plugin-intake)
ctest_select=()
if [ $reduced -eq 1 ]; then
    targets=()
    for d in "${reduced_dirs[@]}"; do
        [ -d "$build/$d" ] || fail "$d is not part of the build (no $build/$d)"
        targets+=("$d/all")
    done
    say "building ${targets[*]} (jobs: $jobs)"
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
    # The test names of those folders, as one anchored regular expression.
    names=()
    for d in "${reduced_dirs[@]}"; do
        while IFS= read -r n; do names+=("$n"); done < <(
            ctest --test-dir "$build/$d" -N | sed -n 's/^ *Test *#[0-9]*: //p')
    done
    [ ${#names[@]} -gt 0 ] || fail "no tests found in ${reduced_dirs[*]}"
    regex="^($(
        IFS='|'
        echo "${names[*]}"
    ))\$"
    ctest_select=(-R "$regex")
else
    say "building everything (jobs: $jobs)"
    cmake --build "$build" -j "$jobs"
fi

built=$SECONDS
say "built in $((built - start)) s"
say "running the tests under $(command -v qemu-aarch64) (sysroot $sysroot)"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 "${ctest_select[@]}" "$@") || status=$?
say "tests ran in $((SECONDS - built)) s"

if [ $with_libhv -eq 1 ]; then
    hv_build=$build-libhv
    start=$SECONDS
    hv_status=0
    hv_prefix=$(cross_libhv_prefix "$hv_build") || hv_status=$?
    if [ $hv_status -eq 0 ]; then
        say "libhv variant: configuring $hv_build"
        cross_configure_libhv "$hv_build" "$hv_prefix"
        cmake --build "$hv_build" -j "$jobs"
        built=$SECONDS
        say "libhv variant built in $((built - start)) s"
        (cd "$hv_build" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") || status=1
        say "libhv variant's tests ran in $((SECONDS - built)) s"
    elif [ $hv_status -eq 2 ]; then
        say "libhv variant skipped (no libhv; see the line above)"
    else
        status=1
    fi
fi
exit $status
