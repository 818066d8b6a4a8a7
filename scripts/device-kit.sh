#!/usr/bin/env bash
# Makes what goes on a device image for 64-bit ARM: libconfig-plugin.so built
# on libhv for aarch64-linux-gnu, stripped, with a manifest (its NEEDED list,
# the symbols it imports, the libhv it was built against and how, the
# toolchain, SHA-256 checksums), the libhv itself and the load check as a
# program for the device. docs/device.md says how to drop it in.
#
# Usage: scripts/device-kit.sh [OUT_DIR]   (default: device-kit/)
# Environment: JOBS, CROSS_BUILD_DIR (default build-aarch64; the build goes
# to that name with -libhv, the directory scripts/cross-test.sh uses for its
# libhv variant), CP_LIBHV_TARBALL (the libhv release archive, see
# scripts/build-libhv.sh).
#
# The cross toolchain and qemu-user come from scripts/cross-common.sh (as
# root it installs what is missing). Before anything is copied, the two
# checks of the plug-in's imports run on this very build: the NEEDED entries
# and undefined symbols against device-imports.txt, and a load with
# dlopen(RTLD_NOW) under qemu-user against minimal device libraries. A
# failed check leaves no kit.
set -euo pipefail

case "${1:-}" in
    -h | --help)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
esac
# A folder named on the command line is where the caller stands; the default
# is in the checkout.
out=${1:+$(realpath -m -- "$1")}
cd "$(dirname "$0")/.."
out=${out:-$PWD/device-kit}

cross_name=device-kit
# shellcheck source=scripts/cross-common.sh
. scripts/cross-common.sh
cross_prepare

# An earlier kit goes first, so that a failed run leaves none; any other
# folder is left alone.
if [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -e "$out/MANIFEST" ]; then
    fail "$out holds files but no kit; give an empty or new folder"
fi
rm -rf "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build=${CROSS_BUILD_DIR:-build-aarch64}-libhv
hv_status=0
hv_prefix=$(cross_libhv_prefix "$build") || hv_status=$?
[ $hv_status -eq 0 ] || fail "no libhv for aarch64 (see the line above); the kit needs it"
say "configuring $build on $hv_prefix"
cross_configure_libhv "$build" "$hv_prefix"
say "building the plug-in and its checks (jobs: $jobs)"
cmake --build "$build" -j "$jobs" --target config_plugin plugin_core_device_load
(cd "$build" && ctest --output-on-failure -R '^plugin_core_device_(imports|load)$') ||
    fail "the plug-in takes something a device does not offer; no kit made"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
strip_tool=$(cache CMAKE_STRIP)
readelf_tool=$(cache CMAKE_READELF)
compiler=$triplet-g++  # the toolchain file's compiler
[ -x "$strip_tool" ] || fail "no strip for $triplet in $build/CMakeCache.txt"

kit=$work/kit
mkdir -p "$kit"
"$strip_tool" --strip-unneeded -o "$kit/libconfig-plugin.so" "$build/lib/libconfig-plugin.so"
"$strip_tool" --strip-unneeded -o "$kit/libhv.so" "$hv_prefix/lib/libhv.so"
"$strip_tool" -o "$kit/device-load-check" "$build/bin/plugin_core_device_load"
# The build tree's library paths mean nothing on the device: the image's
# loader finds the libraries in its own folders.
# shellcheck disable=SC2016 # a CMake variable, expanded by cmake
echo 'file(RPATH_REMOVE FILE "${FILE}")' >"$work/no-rpath.cmake"
for f in libconfig-plugin.so libhv.so device-load-check; do
    cmake -DFILE="$kit/$f" -P "$work/no-rpath.cmake" >/dev/null
done

lists=$work/lists
cmake -DPLUGIN="$kit/libconfig-plugin.so" -DEVENT_LIBRARY="$kit/libhv.so" \
    -DLIST="$PWD/backend2/platform-specific/plugins/config-plugin/device-imports.txt" \
    -DREADELF="$readelf_tool" -DCXXFILT="$(command -v c++filt || true)" -DMANIFEST="$lists" \
    -P cmake/check-device-imports.cmake >/dev/null

hv_version=$(sed -n 's/^#define HV_VERSION_\(MAJOR\|MINOR\|PATCH\) *\([0-9]*\).*/\2/p' \
    "$hv_prefix/include/hv/hversion.h" | paste -sd.)
read -r hv_sha hv_options <"$hv_prefix/.built-from"
# The newest version of each runtime version node the plug-in needs (its
# .gnu.version_r): the runtime on the image must offer at least these.
runtime_versions=$("$readelf_tool" -W -V "$kit/libconfig-plugin.so" |
    sed -n 's/.*Name: \([A-Z_]*[A-Z]_\)\([0-9][0-9.]*\)  *Flags.*/\1 \2/p' | sort -k1,1 -k2,2V |
    awk '{newest[$1] = $2} END {for (n in newest) print n newest[n]}' | sort | paste -sd' ')

{
    echo "libconfig-plugin.so for $triplet, built on libhv"
    echo "project: $(git describe --always --dirty 2>/dev/null || echo unknown)"
    echo "compiler: $("$compiler" --version | head -n 1)"
    echo "libhv: $hv_version, from the release archive with SHA-256 $hv_sha"
    echo "libhv options: ${hv_options//$PWD\//}"
    echo "runtime versions needed (at least): $runtime_versions"
    cat "$lists"
    echo "sha256:"
    (cd "$kit" && sha256sum libconfig-plugin.so libhv.so device-load-check | sed 's/^/  /')
} >"$kit/MANIFEST"
mkdir -p "$(dirname "$out")"
mv "$kit" "$out"
say "kit in $out/:"
ls -l "$out" | sed 's/^/  /'
