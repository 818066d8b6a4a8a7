#!/usr/bin/env bash
# Builds libhv 1.3.4 (its C++ API, with UNIX-domain sockets) from the release
# archive into BUILD_DIR/_deps/ and prints the install prefix, for
# -DCP_EVENT_LIBRARY=libhv -DCP_LIBHV_ROOT=<prefix>.
#
# Usage: scripts/build-libhv.sh BUILD_DIR [cmake arguments for libhv...]
#   e.g. scripts/build-libhv.sh build-aarch64-libhv \
#          -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/aarch64-linux-gnu.cmake
#
# Where libhv comes from, first match:
#   CP_LIBHV_ROOT     an installed libhv: printed as it is, nothing is built
#   CP_LIBHV_TARBALL  the release archive libhv-1.3.4.tar.gz
#   ../shared/third_party/libhv-1.3.4.tar.gz beside this checkout
# The archive must have the SHA-256 below. A prefix built before from the
# same archive is reused.
#
# Exit status: 0 with the prefix on stdout; 2 when no libhv is available (one
# line on stderr says why); 1 when the archive is wrong or the build fails.
# Progress goes to stderr; the build's own output to BUILD_DIR/_deps/libhv.log.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly sha256=2b210800b20b1941dee48a986f89140156e9a5d69c255eab5d82e3c3bdc5791b
readonly version=1.3.4

say() { echo "build-libhv: $*" >&2; }

[ $# -ge 1 ] || { say "usage: scripts/build-libhv.sh BUILD_DIR [cmake arguments...]"; exit 1; }
build=$1
shift

if [ -n "${CP_LIBHV_ROOT:-}" ]; then
    if [ ! -e "$CP_LIBHV_ROOT/lib/cmake/libhv/libhvConfig.cmake" ]; then
        say "CP_LIBHV_ROOT=$CP_LIBHV_ROOT holds no lib/cmake/libhv/libhvConfig.cmake"
        exit 1
    fi
    echo "$CP_LIBHV_ROOT"
    exit 0
fi

tarball=${CP_LIBHV_TARBALL:-$(cd .. && pwd)/shared/third_party/libhv-$version.tar.gz}
if [ ! -f "$tarball" ]; then
    say "no libhv: $tarball is missing (set CP_LIBHV_TARBALL or CP_LIBHV_ROOT)"
    exit 2
fi
got=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$got" != "$sha256" ]; then
    say "$tarball has SHA-256 $got, expected $sha256 (libhv $version); not used"
    exit 1
fi

case $build in
    /*) deps=$build/_deps ;;
    *) deps=$PWD/$build/_deps ;;
esac
prefix=$deps/libhv-prefix
# The options libhv is built with: its C++ API (evpp) with UNIX-domain
# sockets, nothing of HTTP, shared only. The stamp records them with the
# archive and the caller's arguments (the device kit's manifest reads it).
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_EXAMPLES=OFF -DBUILD_UNITTEST=OFF
    -DWITH_EVPP=ON -DWITH_HTTP=OFF -DWITH_HTTP_SERVER=OFF -DWITH_HTTP_CLIENT=OFF
    -DBUILD_STATIC=OFF -DENABLE_UDS=ON)
stamp=$prefix/.built-from
want="$sha256 ${options[*]} $*"
if [ -e "$prefix/lib/cmake/libhv/libhvConfig.cmake" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    echo "$prefix"
    exit 0
fi

say "building libhv $version from $tarball into $prefix"
mkdir -p "$deps"
rm -rf "$deps/libhv-$version" "$deps/libhv-build" "$prefix"
tar xzf "$tarball" -C "$deps"
log=$deps/libhv.log
if ! {
    cmake -S "$deps/libhv-$version" -B "$deps/libhv-build" -G Ninja \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}" "$@" &&
        cmake --build "$deps/libhv-build" -j "${JOBS:-$(nproc)}" &&
        cmake --install "$deps/libhv-build"
} >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    say "the libhv build failed; its whole output is in $log"
    exit 1
fi
echo "$want" >"$stamp"
echo "$prefix"
