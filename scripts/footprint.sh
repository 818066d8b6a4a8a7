#!/usr/bin/env bash
# Prints the footprint of the plug-in as Markdown tables:
#   - the stripped size of libconfig-plugin.so and of the event library layer
#     libhv-asio.so, for x86-64 (build/) and aarch64 (build-aarch64/; skipped with
#     a note when that build is missing);
#   - the idle resident memory and CPU time of webconfigd with the plug-in and
#     no clients, on this machine, over a window (default 60 s);
#   - the wake-ups over that window: voluntary context switches of every
#     thread of webconfigd, and of mgrapi-sim (which wakes only when it is
#     asked something: while no client is subscribed the pollers must not
#     query it).
#
# Usage: scripts/footprint.sh [--seconds N] [--build DIR] [--aarch64-build DIR]
#   --seconds N          length of the idle window (default 60)
#   --build DIR          the x86-64 build (default build)
#   --aarch64-build DIR  the aarch64 build (default build-aarch64; made by
#                        scripts/cross-test.sh)
# The x86-64 build must contain webconfigd, mgrapi-sim, webcfg and the
# plug-in (e.g. scripts/build.sh, or cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
build=build
build_arm="build-aarch64"
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds)
            seconds=${2:?--seconds needs a value}
            shift 2
            ;;
        --seconds=*)
            seconds=${1#*=}
            shift
            ;;
        --build)
            build=${2:?--build needs a folder}
            shift 2
            ;;
        --aarch64-build)
            build_arm=${2:?--aarch64-build needs a folder}
            shift 2
            ;;
        -h | --help)
            sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "footprint: unknown argument '$1' (see --help)" >&2
            exit 2
            ;;
    esac
done
case "$seconds" in
    '' | *[!0-9]* | 0)
        echo "footprint: --seconds: expected a positive number of seconds, got '$seconds'" >&2
        exit 2
        ;;
esac

fail() {
    echo "footprint: $*" >&2
    exit 1
}

for f in bin/webconfigd bin/mgrapi-sim bin/webcfg lib/libconfig-plugin.so lib/libhv-asio.so; do
    [ -e "$build/$f" ] || fail "$build/$f is missing; build the tree first (cmake --build $build)"
done
build=$(realpath "$build")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/footprint-XXXXXX")
sim_pid=""
host_pid=""
cleanup() {
    for p in $host_pid $sim_pid; do
        kill -TERM "$p" 2>/dev/null || true
    done
    for p in $host_pid $sim_pid; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }

# Stripped size of $2 with strip program $1.
stripped_size() {
    local out=$tmp/stripped.$$
    "$1" --strip-all -o "$out" "$2"
    stat -c %s "$out"
    rm -f "$out"
}

echo "## Stripped library size"
echo
echo "| Library | x86-64 | aarch64 |"
echo "|---|---|---|"
notes=()
have_arm=0
if [ -e "$build_arm/lib/libconfig-plugin.so" ] && [ -e "$build_arm/lib/libhv-asio.so" ]; then
    if command -v aarch64-linux-gnu-strip >/dev/null; then
        have_arm=1
    else
        notes+=("aarch64: aarch64-linux-gnu-strip is missing (crossbuild-essential-arm64)")
    fi
else
    notes+=("aarch64: no build in $build_arm (make one with scripts/cross-test.sh --reduced)")
fi
for lib in libconfig-plugin.so libhv-asio.so; do
    x86=$(stripped_size strip "$build/lib/$lib")
    arm="-"
    if [ $have_arm -eq 1 ]; then
        arm=$(kib "$(stripped_size aarch64-linux-gnu-strip "$build_arm/lib/$lib")")
    fi
    echo "| \`$lib\` | $(kib "$x86") | $arm |"
done
echo
for n in "${notes[@]}"; do echo "Note: $n"; done
[ ${#notes[@]} -gt 0 ] && echo
x86_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
echo "Build types: x86-64 ${x86_type:-?} ($build)$([ $have_arm -eq 1 ] && echo ", aarch64 $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_arm/CMakeCache.txt" 2>/dev/null) ($build_arm)")."
echo

# --- idle run -----------------------------------------------------------
root=$tmp/root
mkdir -p "$root/var/sockets" "$root/var/lib/vorn" "$root/var/lib/mgrapi-sim"
export CONFIG_PLUGIN_ROOT=$root LSYSLOG_SYSLOG=0
"$build/bin/webcfg" peers generate >/dev/null 2>&1 || fail "webcfg peers generate failed"

# Without the IPC bus the simulator's only timer is the 1 s tick of its
# accept loop; wake-ups beyond that are clients of its socket.
"$build/bin/mgrapi-sim" --no-bus >"$tmp/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [ -S "$root/var/sockets/mgr_api.sock" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
[ -S "$root/var/sockets/mgr_api.sock" ] || { cat "$tmp/sim.log" >&2; fail "mgrapi-sim did not start"; }

"$build/bin/webconfigd" --plugin "$build/lib/libconfig-plugin.so" --http 127.0.0.1:0 \
    --ready-file "$root/ready" --log-level warn >"$tmp/webconfigd.log" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
    grep -q '^http=' "$root/ready" 2>/dev/null && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^http=' "$root/ready" 2>/dev/null || { cat "$tmp/webconfigd.log" >&2; fail "webconfigd did not get ready"; }
# Let start-up settle (first timers armed, threads parked).
sleep 1

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Time on the CPU of all threads, in ns (finer than the clock ticks of stat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# "tid voluntary nonvoluntary" for every thread of $1
switches() {
    local t
    for t in /proc/"$1"/task/*; do
        awk -v tid="${t##*/}" '
            $1 == "voluntary_ctxt_switches:" { v = $2 }
            $1 == "nonvoluntary_ctxt_switches:" { n = $2 }
            END { print tid, v, n }' "$t/status" 2>/dev/null || true
    done
}

rss0=$(status_kib "$host_pid" VmRSS)
cpu0=$(cpu_ticks "$host_pid")
ns0=$(cpu_ns "$host_pid")
switches "$host_pid" >"$tmp/sw0"
switches "$sim_pid" >"$tmp/sim0"
threads=$(find "/proc/$host_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
sleep "$seconds"
kill -0 "$host_pid" 2>/dev/null || fail "webconfigd ended during the window"
rss1=$(status_kib "$host_pid" VmRSS)
hwm=$(status_kib "$host_pid" VmHWM)
cpu1=$(cpu_ticks "$host_pid")
ns1=$(cpu_ns "$host_pid")
switches "$host_pid" >"$tmp/sw1"
switches "$sim_pid" >"$tmp/sim1"

# Per-thread deltas, sorted by wake-ups.
deltas() {
    awk 'NR == FNR { v[$1] = $2; n[$1] = $3; next }
         { dv = $2 - ($1 in v ? v[$1] : 0); dn = $3 - ($1 in n ? n[$1] : 0); print $1, dv, dn }' \
        "$1" "$2" | sort -k2,2nr -k1,1n
}
deltas "$tmp/sw0" "$tmp/sw1" >"$tmp/dhost"
deltas "$tmp/sim0" "$tmp/sim1" >"$tmp/dsim"
total_v=$(awk '{ s += $2 } END { print s + 0 }' "$tmp/dhost")
total_n=$(awk '{ s += $3 } END { print s + 0 }' "$tmp/dhost")
sim_v=$(awk '{ s += $2 } END { print s + 0 }' "$tmp/dsim")

echo "## Idle webconfigd with the plug-in, no clients ($(uname -m), ${seconds} s)"
echo
echo "| Figure | Value |"
echo "|---|---|"
echo "| RSS at start / end of the window | ${rss0} KiB / ${rss1} KiB (peak ${hwm} KiB) |"
awk -v d=$((cpu1 - cpu0)) -v hz="$ticks" -v ns=$((ns1 - ns0)) -v s="$seconds" 'BEGIN {
    printf "| CPU time in the window (run time of all threads) | %.1f ms (%.4f %% of one core) |\n", ns / 1e6, 100 * ns / 1e9 / s
    printf "| CPU time in the window (user + system clock ticks) | %.2f s |\n", d / hz }'
echo "| Threads | $threads |"
awk -v v="$total_v" -v n="$total_n" -v s="$seconds" 'BEGIN {
    printf "| Wake-ups, all threads (voluntary context switches) | %d (%.2f per s); involuntary %d |\n", v, v / s, n }'
awk -v v="$sim_v" -v s="$seconds" 'BEGIN {
    x = v - s; if (x < 0) x = 0
    printf "| Wake-ups of mgrapi-sim, no IPC bus (its accept loop ticks once per s) | %d (%.2f per s; about %d beyond its tick) |\n", v, v / s, x }'
echo
echo "Threads of webconfigd that woke (thread id, wake-ups, per second):"
echo
echo "| Thread | Wake-ups | Per second |"
echo "|---|---|---|"
awk -v s="$seconds" -v pid="$host_pid" '$2 > 0 {
    printf "| %s%s | %d | %.2f |\n", $1, ($1 == pid ? " (main)" : ""), $2, $2 / s }' "$tmp/dhost"
idle=$(awk '$2 == 0' "$tmp/dhost" | wc -l)
echo
echo "$idle of $threads threads did not wake at all."
echo
echo "Expected with no subscriber: the host loop's four intervals (watchdog and reload"
echo "notice every 10 s, change poller every 2 s, edit-mode poller every 5 s; at most"
echo "0.9 per s, about 0.7 as expiries at the same instant share one wake-up; the"
echo "pollers return at once without a subscriber) and the alarm bridge's 1 s IPC"
echo "wait (1 per s); mgrapi-sim is not queried (nothing beyond its own tick)."
