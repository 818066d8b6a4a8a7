#!/usr/bin/env bash
# Soak run (not part of CI): the demo's processes (mgrapi-sim, webconfigd
# with the plug-in) on a private device root under a steady event load from
# every source, with long-lived subscribers and clients joining and leaving.
# Prints the figures at the end; exits 1 when a healthy client lost an event,
# a publish or a join failed, or webconfigd did not end cleanly.
#
# Usage: scripts/soak.sh [--minutes N] [--build DIR] [--no-build] [robust_soak options...]
#   --minutes N   run time (default 10)
#   --build DIR   build folder (default build)
#   --no-build    use the binaries as they are
# Further options go to robust_soak: --healthy N, --churners N,
# --alarm-rate N (events/s), --mgr-rate N (messages/s), --root DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
build=build
do_build=1
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=${2:?--minutes needs a number}; shift 2 ;;
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) extra+=("$1"); shift ;;
  esac
done
case $minutes in
  ''|*[!0-9.]*) echo "soak.sh: --minutes wants a number, got '$minutes'" >&2; exit 2 ;;
esac

if [ $do_build -eq 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target robust_soak webconfigd mgrapi-sim config_plugin
fi
for f in "$build/bin/robust_soak" "$build/bin/webconfigd" "$build/bin/mgrapi-sim" "$build/lib/libconfig-plugin.so"; do
  [ -e "$f" ] || { echo "soak.sh: $f is missing (build it, or drop --no-build)" >&2; exit 2; }
done
exec "$build/bin/robust_soak" --bin "$build/bin" --plugin "$build/lib/libconfig-plugin.so" \
  --minutes "$minutes" "${extra[@]}"
