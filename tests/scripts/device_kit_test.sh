#!/usr/bin/env bash
# scripts/device-kit.sh on the aarch64 libhv build that scripts/cross-test.sh
# has made already (CROSS_BUILD_DIR, default build-aarch64, with -libhv):
# nothing is compiled again, so the kit costs its two import checks under
# qemu-user and a few copies. Without that build the test says so and passes
# (scripts/test.sh runs it after the cross-build).
#
# What it holds the kit to: the four files and nothing else; every file for
# aarch64, stripped, without the build tree's library paths; the MANIFEST's
# checksums true of the files, its NEEDED list naming libhv, its libhv line
# the version and archive checksum that scripts/build-libhv.sh pins. And the
# script's handling of its folder: --help prints the usage, a folder holding
# other files is refused and left as it was, a kit made before is replaced,
# a relative folder is taken from where the caller stands.
#
# Usage: tests/scripts/device_kit_test.sh   (exit status 0: passed or
# skipped, 1: a check failed)
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
repo=$PWD
check_name=device_kit_test
# shellcheck source=tests/support/checks.sh
. tests/support/checks.sh

build=${CROSS_BUILD_DIR:-build-aarch64}-libhv
if [ ! -e "$build/lib/libconfig-plugin.so" ] || [ ! -e "$build/bin/plugin_core_device_load" ]; then
    echo "$check_name: skipped: no aarch64 libhv build in $build (scripts/cross-test.sh makes it)"
    exit 0
fi
if ninja -C "$build" -n config_plugin plugin_core_device_load 2>/dev/null |
    grep -qE '^\[[0-9]+/[0-9]+\] (Building|Linking)'; then
    fail "$build is not up to date with the tree: the kit would build the plug-in again (run scripts/cross-test.sh first)"
    finish
fi

# Kept, with the script's logs, when a check fails.
tmp=$(mktemp -d)
kit_script=$repo/scripts/device-kit.sh

# --help: the usage, before anything is installed or built.
help=$("$kit_script" --help 2>&1) || fail "--help exited with $?"
grep -q '^Usage: scripts/device-kit.sh \[OUT_DIR\]' <<<"$help" || fail "--help does not print the usage: $help"

# A folder holding files that are no kit is refused and left alone.
mkdir "$tmp/other"
echo keep >"$tmp/other/notes.txt"
if "$kit_script" "$tmp/other" >"$tmp/refused.log" 2>&1; then
    fail "a folder holding other files was taken"
fi
grep -q "holds files but no kit" "$tmp/refused.log" || fail "the refusal does not say why: $(cat "$tmp/refused.log")"
if [ "$(ls -A "$tmp/other")" != notes.txt ] || [ "$(cat "$tmp/other/notes.txt")" != keep ]; then
    fail "the refused folder was changed: $(ls -A "$tmp/other")"
fi

# The kit itself.
kit=$tmp/kit
"$kit_script" "$kit" >"$tmp/kit.log" 2>&1 || {
    fail "device-kit.sh failed: $(tail -n 20 "$tmp/kit.log")"
    finish
}
files=$(find "$kit" -mindepth 1 -printf '%f\n' | sort | paste -sd' ')
[ "$files" = "MANIFEST device-load-check libconfig-plugin.so libhv.so" ] ||
    fail "the kit holds: $files"
for f in device-load-check libconfig-plugin.so libhv.so; do
    [ -f "$kit/$f" ] || continue
    readelf -h "$kit/$f" | grep -q 'Machine: *AArch64' || fail "$f is not for aarch64"
    readelf -S -W "$kit/$f" | grep -q '\.symtab' && fail "$f is not stripped"
    readelf -d "$kit/$f" | grep -qE 'RPATH|RUNPATH' && fail "$f keeps a library path of the build"
done
manifest=$kit/MANIFEST
sums=$(sed -n '/^sha256:$/,$p' "$manifest" | sed -n 's/^  //p')
[ "$(wc -l <<<"$sums")" -eq 3 ] || fail "the MANIFEST lists $(wc -l <<<"$sums") checksums, not 3"
(cd "$kit" && sha256sum --quiet -c <<<"$sums") >/dev/null 2>&1 ||
    fail "the MANIFEST's checksums are not those of the files"
needed=$(sed -n '/^needed:$/,/^[^ ]/p' "$manifest" | sed -n 's/^  //p')
grep -qx 'libhv.so' <<<"$needed" || fail "the MANIFEST's NEEDED list does not name libhv.so: $needed"
[ "$needed" = "$(readelf -d "$kit/libconfig-plugin.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')" ] ||
    fail "the MANIFEST's NEEDED list is not the plug-in's"
pinned_sha=$(sed -n 's/^readonly sha256=//p' scripts/build-libhv.sh)
pinned_version=$(sed -n 's/^readonly version=//p' scripts/build-libhv.sh)
grep -qx "libhv: $pinned_version, from the release archive with SHA-256 $pinned_sha" "$manifest" ||
    fail "the MANIFEST's libhv line is not libhv $pinned_version from the pinned archive: $(grep '^libhv:' "$manifest")"
grep -q "^libconfig-plugin.so for aarch64-linux-gnu, built on libhv$" "$manifest" ||
    fail "the MANIFEST does not begin with what the kit is"
grep -q "^runtime versions needed (at least): .*GLIBC_2" "$manifest" ||
    fail "the MANIFEST names no runtime version"

# A kit made before is replaced whole: nothing of it stays. This time the
# folder is named relative to where the caller stands, which is where it goes.
echo stale >"$kit/left-over"
(cd "$tmp" && "$kit_script" kit) >"$tmp/again.log" 2>&1 ||
    fail "a second kit over the first (given as a relative folder) failed: $(tail -n 20 "$tmp/again.log")"
[ -e "$kit/left-over" ] && fail "a file of the earlier kit stayed"
[ -e "$kit/MANIFEST" ] || fail "the second run left no kit"

[ "$failures" -ne 0 ] || rm -rf "$tmp"
finish "$tmp"
