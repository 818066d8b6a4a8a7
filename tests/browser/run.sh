#!/usr/bin/env bash
# Runs the web console's tests: the unit tests of its modules (node's test
# runner, no browser), then the browser tests (Debian's chromium driven by
# playwright-core) against the mock daemon and against the real processes.
# Installs what is missing first: the npm packages (npm ci) and, as root,
# Debian's chromium. Closes with "N passed, N failed, N skipped".
#
#   tests/browser/run.sh                  # binaries from ./build
#   CP_BUILD_DIR=/path/to/build tests/browser/run.sh
#
# The live test skips (and says why) while webconfigd, the plug-in or
# mgrapi-sim are not built. Screenshots and process logs go to
# tests/browser/output/ (or $CP_BROWSER_OUT).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export CP_BUILD_DIR=${CP_BUILD_DIR:-$repo/build}
export CP_BROWSER_OUT=${CP_BROWSER_OUT:-$here/output}

if ! command -v node >/dev/null; then
  echo "run.sh: node is not installed (apt-get install -y nodejs npm)" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "== installing chromium"
    DEBIAN_FRONTEND=noninteractive apt-get install -y chromium >/dev/null ||
      { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y chromium >/dev/null; } ||
      echo "run.sh: could not install chromium; the browser tests will skip" >&2
  else
    echo "run.sh: chromium is not installed (apt-get install -y chromium); the browser tests will skip" >&2
  fi
fi
# npm ci when the installed packages do not match the lock file.
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.package-lock.json" 2>/dev/null &&
   ! (cd "$here" && npm ls --silent >/dev/null 2>&1); then
  echo "== npm ci"
  (cd "$here" && npm ci --no-audit --no-fund) || { echo "0 passed, 1 failed"; exit 1; }
fi

mkdir -p "$CP_BROWSER_OUT"
tap=$(mktemp)
trap 'rm -f "$tap"' EXIT
pass=0 fail=0 skip=0
status=0

suite() {
  local title=$1 dir=$2; shift 2
  echo "== $title"
  : >"$tap"
  (cd "$dir" && node --test --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$tap" "$@") || status=1
  local p f s
  p=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$tap" | tail -n1)
  f=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$tap" | tail -n1)
  s=$(sed -n 's/^# skipped \([0-9]*\)$/\1/p' "$tap" | tail -n1)
  if [ -z "$p" ]; then f=$((${f:-0} + 1)); fi   # the runner itself failed
  pass=$((pass + ${p:-0})); fail=$((fail + ${f:-0})); skip=$((skip + ${s:-0}))
}

suite "console modules (node unit tests)" "$here" unit/
suite "console page in chromium (mock daemon)" "$here" console.test.js
suite "console against webconfigd and mgrapi-sim ($CP_BUILD_DIR)" "$here" live.test.js
suite "fleet page against scripts/fleet-demo.sh with three devices" "$here" fleet.test.js
suite "fleet page at 200 simulated devices" "$here" fleet-scale.test.js

[ "$fail" -gt 0 ] && status=1
echo "$pass passed, $fail failed, $skip skipped"
exit $status
