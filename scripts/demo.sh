#!/usr/bin/env bash
# The whole device on this machine, in one command: a private device root,
# the peer directory, a users file, the management service simulator and
# webconfigd with the plug-in. Ctrl-C stops everything.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root="$repo/.demo-root"
build="$repo/build"
http="127.0.0.1:8080"
www=""
play=0
do_build=1

usage() {
  cat <<'TEXT'
usage: scripts/demo.sh [--root DIR] [--build DIR] [--http ADDR:PORT] [--www DIR] [--play] [--no-build]

  --root DIR        private device root (default: .demo-root in the working tree)
  --build DIR       build folder with bin/ and lib/ (default: build)
  --http ADDR:PORT  where the console is served (default 127.0.0.1:8080)
  --www DIR         the web console's folder (default: web/dist or web/ when present)
  --play            play a device: access-point and client alarms every few
                    seconds, now and then a traffic-dump progress
  --no-build        do not build first (the build folder must be complete)

On the first run a user 'admin' is created with a generated password, stored
hashed; the password is printed by the first run that gets the daemons up
(kept until then, readable by you only). Add users: build/bin/webcfg user add NAME
(with CONFIG_PLUGIN_ROOT set to the root).
TEXT
}

while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --http) http=$2; shift 2 ;;
    --www) www=$2; shift 2 ;;
    --play) play=1; shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

bin="$build/bin"
if [ $do_build -eq 1 ]; then
  # Only what the demo runs; the tests' tools are not needed (scripts/test.sh
  # installs them). A build folder that exists keeps its own settings.
  "$repo/scripts/install-deps.sh" demo
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCP_BUILD_TESTS=OFF -DCP_BUILD_BENCH=OFF >/dev/null
  fi
  echo "demo: building webconfigd, the plug-in, mgrapi-sim, webcfg and webcfg-publish in $build"
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target webconfigd config_plugin mgrapi-sim webcfg \
    webcfg-publish
fi
for exe in webconfigd mgrapi-sim webcfg webcfg-publish; do
  [ -x "$bin/$exe" ] || { echo "demo: $bin/$exe is missing; build first (scripts/demo.sh without --no-build)" >&2; exit 1; }
done
[ -f "$build/lib/libconfig-plugin.so" ] || { echo "demo: $build/lib/libconfig-plugin.so is missing" >&2; exit 1; }
if [ -z "$www" ]; then
  for d in "$repo/web/dist" "$repo/web"; do
    if [ -f "$d/index.html" ]; then www=$d; break; fi
  done
fi

mkdir -p "$root"
root=$(cd "$root" && pwd)
export CONFIG_PLUGIN_ROOT="$root"
mkdir -p "$root/var/sockets" "$root/var/lib/vorn" "$root/var/lib/mgrapi-sim" "$root/var/log" "$root/var/run"

# One demo per root: a second one would rotate the running one's logs and find
# its sockets taken. The processes started below inherit the lock and hold it
# while they run.
exec 9>"$root/var/run/demo.lock"
if ! flock -n 9; then
  echo "demo: a demo is already running on $root; stop it, or use --root DIR" >&2
  exit 1
fi

"$bin/webcfg" peers generate 2>/dev/null

# The first run makes the user admin with a generated password. The password
# is kept (readable by this user only) until a run has got both daemons up
# and printed it, so a first run that fails (a busy port, say) loses nothing.
users="$root/var/lib/mgrapi-sim/users"
first_password="$root/var/lib/mgrapi-sim/admin-password.first-run"
if [ ! -s "$users" ]; then
  password=$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true)
  (umask 077 && printf '%s\n' "$password" >"$first_password")
  WEBCFG_PASSWORD="$password" "$bin/webcfg" user add admin --file "$users" 2>/dev/null
fi
password=""
if [ -s "$first_password" ]; then password=$(head -n1 "$first_password"); fi

# The previous run's logs are kept beside the new ones (one generation).
for log in mgrapi-sim webconfigd; do
  if [ -s "$root/var/log/$log.log" ]; then
    mv -f "$root/var/log/$log.log" "$root/var/log/$log.log.1"
  fi
done

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -s "$first_password" ]; then
    echo "demo: admin's password is kept; the next run that starts shows it" >&2
  fi
  echo "demo: stopped"
}
trap 'cleanup; exit 0' INT TERM
trap cleanup EXIT

"$bin/mgrapi-sim" --users "$users" >"$root/var/log/mgrapi-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$root/var/sockets/mgr_api.sock" ] && break; sleep 0.05; done
[ -S "$root/var/sockets/mgr_api.sock" ] || { echo "demo: mgrapi-sim did not start; see $root/var/log/mgrapi-sim.log" >&2; exit 1; }

ready="$root/var/run/webconfigd.ready"
rm -f "$ready"
args=(--plugin "$build/lib/libconfig-plugin.so" --http "$http" --ready-file "$ready")
[ -n "$www" ] && args+=(--www "$www")
"$bin/webconfigd" "${args[@]}" >"$root/var/log/webconfigd.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -f "$ready" ] && break; kill -0 "${pids[1]}" 2>/dev/null || break; sleep 0.05; done
if [ ! -f "$ready" ]; then
  echo "demo: webconfigd did not start:" >&2
  tail -5 "$root/var/log/webconfigd.log" >&2
  exit 1
fi
port=$(sed -n 's/^http=//p' "$ready")
host=${http%:*}

echo
echo "  console:   http://$host:$port/"
echo "  websocket: ws://$host:$port/ws     figures: http://$host:$port/metrics"
echo "  socket:    $root/var/sockets/webconfigd.sock"
if [ -n "$password" ]; then
  echo "  login:     admin / $password   (shown this once; stored hashed in $users)"
  rm -f "$first_password"
else
  echo "  login:     admin (its password was shown by an earlier run, or set with 'webcfg"
  echo "             user add'; set a new one: CONFIG_PLUGIN_ROOT=$root $bin/webcfg user add admin)"
fi
echo "  try:       CONFIG_PLUGIN_ROOT=$root $bin/webcfg --user admin subscribe"
echo "  logs:      $root/var/log/ (the previous run's: *.log.1)"
echo "  Ctrl-C stops everything."
echo

webconfigd_pid=${pids[1]}
# True while webconfigd runs; waits up to SEC seconds (in short steps) first.
webconfigd_runs_after() {
  local steps=$(( $1 * 5 ))
  for _ in $(seq "$steps"); do
    kill -0 "$webconfigd_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  kill -0 "$webconfigd_pid" 2>/dev/null
}

if [ $play -eq 1 ]; then
  n=0
  while webconfigd_runs_after 3; do
    n=$((n + 1))
    ap="ap-$(( (RANDOM % 4) + 1 ))"
    mac=$(printf '02:00:00:%02x:%02x:%02x' $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)))
    case $((RANDOM % 4)) in
      0) "$bin/webcfg" bus alarm ALARM_WLC_AP_UP --ap "$ap" ;;
      1) "$bin/webcfg" bus alarm ALARM_WLC_AP_DOWN --ap "$ap" ;;
      2) "$bin/webcfg" bus alarm ALARM_WLC_AP_CLIENT_ASSOCIATED --ap "$ap" --text "{\"client_mac\":\"$mac\"}" ;;
      3) "$bin/webcfg" publish maep alarm ALARM_WLC_AP_CLIENT_DISASSOCIATED --ap "$ap" --text "{\"client_mac\":\"$mac\"}" ;;
    esac || true
    if [ $((n % 4)) -eq 0 ]; then
      "$bin/webcfg" publish maep alarm ALARM_WLC_TRAFFIC_DUMP_STARTED \
        --text "{\"progress\":$(( (n * 5) % 100 ))}" || true
    fi
  done
fi
status=0
wait "$webconfigd_pid" || status=$?
echo "demo: webconfigd ended with status $status; its log: $root/var/log/webconfigd.log" >&2
tail -5 "$root/var/log/webconfigd.log" >&2
exit "$status"
