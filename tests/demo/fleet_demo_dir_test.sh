#!/usr/bin/env bash
# scripts/fleet-demo.sh empties its --dir for each run: a folder that holds
# anything but an earlier fleet demo is refused (exit 2) before anything is
# built, installed or removed.
#
# Usage: fleet_demo_dir_test.sh REPO WORK_DIR
set -uo pipefail

repo=$1
work=$2
check_name=fleet_demo_dir_test
# shellcheck source=../support/checks.sh
. "$(dirname "$0")/../support/checks.sh"

rm -rf "$work"
mkdir -p "$work/someones/notes"
echo keep >"$work/someones/notes/file"
# [folder] each refused: one with a file, one with a folder only, a file.
echo keep >"$work/a-file"
for target in "$work/someones" "$work/someones/.." "$work/a-file"; do
    out=$("$repo/scripts/fleet-demo.sh" --dir "$target" --build "$work/no-build" --no-build 2>&1)
    status=$?
    [ "$status" -eq 2 ] || fail "--dir $target: exit $status, not 2: $out"
    case "$out" in
        *"holds files but no earlier fleet demo"*) ;;
        *) fail "--dir $target: the refusal does not say why: $out" ;;
    esac
done
[ "$(cat "$work/someones/notes/file" 2>/dev/null)" = keep ] || fail "the folder's file is gone"
[ "$(cat "$work/a-file" 2>/dev/null)" = keep ] || fail "the file is gone"

# An earlier demo's folder, an empty one and a new one pass the check (the
# run then stops at the missing build, having removed nothing else).
mkdir -p "$work/earlier/broker" "$work/empty"
: >"$work/earlier/.fleet-demo"
for target in "$work/earlier" "$work/empty" "$work/new"; do
    out=$("$repo/scripts/fleet-demo.sh" --dir "$target" --build "$work/no-build" --no-build 2>&1)
    case "$out" in
        *"holds files"*) fail "--dir $target is refused: $out" ;;
        *"no-build/bin/webconfigd is missing"*) ;;
        *) fail "--dir $target: unexpected: $out" ;;
    esac
done

finish "$work"
