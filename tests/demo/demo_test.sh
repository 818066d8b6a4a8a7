#!/usr/bin/env bash
# scripts/demo.sh on a private root with the binaries of a build folder:
# the README's walkthrough works against it (an edit committed with webcfg
# and the printed password, seen by a subscriber); it ends when webconfigd
# ends (with and without --play), leaving no process behind; a second demo
# on the same root is refused; SIGTERM stops everything with status 0.
#
# Usage: demo_test.sh REPO BUILD_DIR WORK_DIR
set -uo pipefail

repo=$1
build=$2
work=$3
check_name=demo_test
# shellcheck source=../support/checks.sh
. "$(dirname "$0")/../support/checks.sh"

# Processes started for a root: their command lines name its path.
procs_of() {
    local f cmd
    for f in /proc/[0-9]*/cmdline; do
        cmd=$(tr '\0' ' ' 2>/dev/null <"$f") || continue
        case "$cmd" in *"$1"*) echo "${f%/cmdline}: $cmd" ;; esac
    done
}

# Waits up to $2 seconds for file $1 to contain the regex $3.
wait_for() {
    for _ in $(seq $(($2 * 10))); do
        grep -q -- "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Starts the demo; sets demo_pid, root, out.
start_demo() {
    local name=$1; shift
    root=$work/$name/root
    out=$work/$name/out
    rm -rf "$work/$name"
    mkdir -p "$work/$name"
    LSYSLOG_SYSLOG=0 "$repo/scripts/demo.sh" --no-build --build "$build" --root "$root" \
        --http 127.0.0.1:0 "$@" >"$out" 2>&1 &
    demo_pid=$!
    if ! wait_for "$out" 30 'console:'; then
        cat "$out" >&2
        fail "$name: the demo did not print its console line within 30 s"
        kill -TERM "$demo_pid" 2>/dev/null
        wait "$demo_pid" 2>/dev/null
        return 1
    fi
}

# Waits up to 15 s for the demo to end; sets demo_status.
wait_demo_end() {
    demo_status=
    for _ in $(seq 150); do
        if ! kill -0 "$demo_pid" 2>/dev/null; then
            wait "$demo_pid"
            demo_status=$?
            return 0
        fi
        sleep 0.1
    done
    kill -TERM "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
    return 1
}

rm -rf "$work"
mkdir -p "$work"

# webconfigd dies: the demo ends with its status, with and without --play.
for mode in plain play; do
    args=()
    [ "$mode" = play ] && args=(--play)
    start_demo "ends-$mode" "${args[@]}" || continue
    grep -q '^  login:     admin / ' "$out" || fail "$mode: the first run prints no admin password"
    if [ "$mode" = plain ]; then
        # The README's walkthrough: an edit committed in one webcfg run, with
        # the printed password, seen by a subscriber and in the running tree.
        password=$(sed -n 's|^  login:     admin / \([^ ]*\) .*|\1|p' "$out")
        logs=$(dirname "$out")
        export CONFIG_PLUGIN_ROOT=$root WEBCFG_PASSWORD=$password
        "$build/bin/webcfg" --user admin subscribe >"$logs/events" 2>&1 </dev/null &
        sub_pid=$!
        wait_for "$logs/events" 10 'subscribed' || fail "walkthrough: subscribe did not start"
        "$build/bin/webcfg" --user admin edit set /system/hostname '"gw-1"' --commit \
            >"$logs/edit" 2>&1 </dev/null || fail "walkthrough: edit ... --commit failed: $(cat "$logs/edit")"
        got=$("$build/bin/webcfg" --user admin get /system/hostname --running 2>&1 </dev/null)
        [ "$got" = '"gw-1"' ] || fail "walkthrough: the running hostname is $got, not \"gw-1\""
        wait_for "$logs/events" 10 '"type":4852' || fail "walkthrough: the subscriber saw no commit event"
        kill -TERM "$sub_pid" 2>/dev/null
        wait "$sub_pid" 2>/dev/null
        unset CONFIG_PLUGIN_ROOT WEBCFG_PASSWORD
    fi
    pid=$(sed -n 's/^pid=//p' "$root/var/run/webconfigd.ready")
    if [ -z "$pid" ]; then
        fail "$mode: no pid in the ready file"
        kill -TERM "$demo_pid"; wait "$demo_pid"; continue
    fi
    if [ "$mode" = play ]; then
        # One round of --play reaches a subscriber before webconfigd goes.
        password=$(sed -n 's|^  login:     admin / \([^ ]*\) .*|\1|p' "$out")
        logs=$(dirname "$out")
        CONFIG_PLUGIN_ROOT=$root WEBCFG_PASSWORD=$password \
            "$build/bin/webcfg" --user admin subscribe >"$logs/events" 2>&1 </dev/null &
        sub_pid=$!
        wait_for "$logs/events" 20 'ALARM_WLC_' || fail "play: no alarm of --play reached a subscriber in 20 s"
        kill -TERM "$sub_pid" 2>/dev/null
        wait "$sub_pid" 2>/dev/null
    fi
    kill -KILL "$pid"
    if ! wait_demo_end; then
        fail "$mode: the demo still runs 15 s after webconfigd was killed"
    else
        [ "$demo_status" -ne 0 ] || fail "$mode: the demo exited 0 after webconfigd was killed"
        grep -q 'webconfigd ended with status' "$out" || fail "$mode: no word that webconfigd ended"
    fi
    left=$(procs_of "$root")
    [ -z "$left" ] || fail "$mode: processes left behind: $left"
done

# A second demo on the same root is refused before it touches the first
# one's logs or sockets; then SIGTERM to the demo: both processes stop,
# status 0.
if start_demo term; then
    logs_before=$(head -qn1 "$root/var/log/mgrapi-sim.log" "$root/var/log/webconfigd.log")
    timeout 30 "$repo/scripts/demo.sh" --no-build --build "$build" --root "$root" \
        --http 127.0.0.1:0 >"$work/term/second" 2>&1 </dev/null
    second=$?
    [ "$second" -eq 1 ] || fail "second demo on one root: exit $second, not 1: $(cat "$work/term/second")"
    grep -q 'a demo is already running on' "$work/term/second" ||
        fail "second demo on one root: no word why: $(cat "$work/term/second")"
    [ "$(head -qn1 "$root/var/log/mgrapi-sim.log" "$root/var/log/webconfigd.log")" = "$logs_before" ] ||
        fail "second demo on one root: the first one's logs were replaced"
    kill -0 "$demo_pid" 2>/dev/null || fail "second demo on one root: the first one ended"
    kill -TERM "$demo_pid"
    if ! wait_demo_end; then
        fail "term: the demo still runs 15 s after SIGTERM"
    else
        [ "$demo_status" -eq 0 ] || fail "term: the demo exited $demo_status after SIGTERM"
    fi
    left=$(procs_of "$root")
    [ -z "$left" ] || fail "term: processes left behind: $left"
fi

# A first run that fails (its HTTP port is taken) loses no password: the
# next run that starts shows it, and it logs in; the run after that says the
# password was shown before (true), and keeps the previous run's logs. The
# console address may be given as localhost.
if start_demo busy; then
    busy_port=$(sed -n 's/^http=//p' "$root/var/run/webconfigd.ready")
    fresh=$work/fresh/root
    mkdir -p "$work/fresh"
    timeout 30 "$repo/scripts/demo.sh" --no-build --build "$build" --root "$fresh" \
        --http "127.0.0.1:$busy_port" >"$work/fresh/first" 2>&1 </dev/null
    first=$?
    [ "$first" -ne 0 ] || fail "fresh root on a busy port: the demo exited 0"
    grep -q 'login:' "$work/fresh/first" && fail "fresh root on a busy port: a login line: $(cat "$work/fresh/first")"
    grep -q "admin's password is kept" "$work/fresh/first" ||
        fail "fresh root on a busy port: no word that the password is kept: $(cat "$work/fresh/first")"
    kill -TERM "$demo_pid"
    wait_demo_end || fail "busy: the demo still runs 15 s after SIGTERM"

    for run in second third; do
        LSYSLOG_SYSLOG=0 "$repo/scripts/demo.sh" --no-build --build "$build" --root "$fresh" \
            --http localhost:0 >"$work/fresh/$run" 2>&1 </dev/null &
        demo_pid=$!
        if ! wait_for "$work/fresh/$run" 30 'Ctrl-C stops everything'; then
            fail "fresh root, $run run: no console line in 30 s: $(cat "$work/fresh/$run")"
            kill -TERM "$demo_pid"; wait "$demo_pid"; continue
        fi
        grep -q '^  console:   http://localhost:[0-9]*/$' "$work/fresh/$run" ||
            fail "fresh root, $run run: the console is not at localhost: $(grep console: "$work/fresh/$run")"
        if [ "$run" = second ]; then
            password=$(sed -n 's|^  login:     admin / \([^ ]*\) .*|\1|p' "$work/fresh/$run")
            if [ -z "$password" ]; then
                fail "fresh root, second run: the password kept from the failed run is not shown: $(cat "$work/fresh/$run")"
            else
                CONFIG_PLUGIN_ROOT=$fresh WEBCFG_PASSWORD=$password "$build/bin/webcfg" \
                    --user admin call configuration.is_changed >/dev/null 2>"$work/fresh/login" </dev/null ||
                    fail "fresh root: the password shown does not log in: $(cat "$work/fresh/login")"
            fi
        else
            grep -q '^  login:     admin (its password was shown by an earlier run' \
                "$work/fresh/$run" || fail "fresh root, third run: $(grep -A1 login: "$work/fresh/$run")"
            grep -q "admin / " "$work/fresh/$run" && fail "fresh root, third run: a password is shown again"
            [ -s "$fresh/var/log/webconfigd.log.1" ] && [ -s "$fresh/var/log/mgrapi-sim.log.1" ] ||
                fail "fresh root, third run: the previous run's logs are not kept as *.log.1"
            grep -q 'HTTP on http://' "$fresh/var/log/webconfigd.log.1" ||
                fail "fresh root, third run: webconfigd.log.1 is not the second run's log"
        fi
        kill -TERM "$demo_pid"
        wait_demo_end || fail "fresh root, $run run: the demo still runs 15 s after SIGTERM"
    done
    [ ! -e "$fresh/var/lib/mgrapi-sim/admin-password.first-run" ] ||
        fail "fresh root: the kept password file is still there after it was shown"
fi

finish "$work"
