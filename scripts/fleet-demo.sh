#!/usr/bin/env bash
# A fleet on this machine: one MQTT broker (Mosquitto) on loopback with a TCP
# and a WebSocket listener, N devices each in a private root (the device of
# scripts/demo.sh, playing alarms) with a webcfg-relay that publishes its
# events to the broker, and the fleet page that shows them all. Ctrl-C stops
# everything.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
dir="$repo/.fleet-demo"
build="$repo/build"
devices=10
mqtt_port=0
ws_port=0
do_build=1

usage() {
  cat <<'TEXT'
usage: scripts/fleet-demo.sh [--devices N] [--dir DIR] [--build DIR] [--mqtt-port P] [--ws-port P] [--no-build]

  --devices N     how many devices (default 10)
  --dir DIR       private folder of the broker and the devices' roots
                  (default: .fleet-demo in the working tree; made anew each run,
                  so it must be new, empty or an earlier fleet demo's)
  --build DIR     build folder with bin/ and lib/ (default: build)
  --mqtt-port P   the broker's TCP port for the relays (default: a free one)
  --ws-port P     the broker's WebSocket port for the fleet page (default: a free one)
  --no-build      do not build first (the build folder must be complete)

The broker takes one user per device, dev-N, which may publish only under
devices/dev-N/, and the page's user 'viewer' (read devices/), with passwords
generated each run (the viewer's is printed, as is the 'admin' password of
every device's console; the devices' are in DIR/broker/dev-N.pw).
TEXT
}

while [ $# -gt 0 ]; do
  case "$1" in
    --devices) devices=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --mqtt-port) mqtt_port=$2; shift 2 ;;
    --ws-port) ws_port=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "fleet-demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$devices" in
  ''|*[!0-9]*) echo "fleet-demo: --devices takes a number >= 1" >&2; exit 2 ;;
esac
[ "$devices" -ge 1 ] || { echo "fleet-demo: --devices takes a number >= 1" >&2; exit 2; }
# DIR is emptied for each run: only an earlier fleet demo's folder (or an
# empty or new one) is taken, never one that holds anything else.
if [ -n "$(ls -A "$dir" 2>/dev/null)" ] && [ ! -e "$dir/.fleet-demo" ] &&
   [ ! -e "$dir/broker/mosquitto.conf" ]; then
  echo "fleet-demo: $dir holds files but no earlier fleet demo, and each run empties it;" \
    "give an empty or new folder with --dir" >&2
  exit 2
fi

bin="$build/bin"
if [ $do_build -eq 1 ]; then
  "$repo/scripts/install-deps.sh" fleet
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCP_BUILD_TESTS=OFF -DCP_BUILD_BENCH=OFF >/dev/null
  else
    cmake "$build" >/dev/null  # finds libmosquitto when it came after the first configure
  fi
  echo "fleet-demo: building webconfigd, the plug-in, mgrapi-sim, webcfg and webcfg-relay in $build"
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target webconfigd config_plugin mgrapi-sim webcfg webcfg-relay
fi
for exe in webconfigd mgrapi-sim webcfg webcfg-relay; do
  [ -x "$bin/$exe" ] || { echo "fleet-demo: $bin/$exe is missing; build first (without --no-build; the relay needs libmosquitto-dev)" >&2; exit 1; }
done
for tool in mosquitto mosquitto_passwd node npm; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "fleet-demo: $tool is missing (scripts/install-deps.sh fleet)" >&2; exit 1; }
done
broker_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)

# The page's MQTT client: the mqtt package's browser build, from the
# registry through npm, copied beside the page (never loaded from elsewhere).
if [ ! -f "$repo/web/node_modules/mqtt/dist/mqtt.esm.js" ]; then
  echo "fleet-demo: npm ci in web/ (the mqtt package for the fleet page)"
  (cd "$repo/web" && npm ci --no-audit --no-fund >/dev/null)
fi
mkdir -p "$repo/web/vendor"
cp "$repo/web/node_modules/mqtt/dist/mqtt.esm.js" "$repo/web/vendor/mqtt.esm.js"

free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}
[ "$mqtt_port" != 0 ] || mqtt_port=$(free_port)
[ "$ws_port" != 0 ] || ws_port=$(free_port)
secret() { LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true; }
relay_pw=$(secret)
viewer_pw=$(secret)
admin_pw=$(secret)

rm -rf "$dir"
mkdir -p "$dir/broker"
dir=$(cd "$dir" && pwd)
chmod 700 "$dir"
: >"$dir/.fleet-demo"  # marks the folder as the demo's (see --dir)

pids=()
cleanup() {
  trap - INT TERM EXIT
  # Relays first (they say offline), then the devices, the broker last.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "fleet-demo: stopped"
}
trap 'cleanup; exit 0' INT TERM
trap cleanup EXIT

# The broker: its own configuration, password file and access list. Every
# device has its own broker user (named as its device id) and may write only
# under devices/<its id>/ (the pattern line); the page's user only reads.
passwd_bin="${broker_bin%/mosquitto}/mosquitto_passwd"
[ -x "$passwd_bin" ] || passwd_bin=$(command -v mosquitto_passwd)
"$passwd_bin" -b -c "$dir/broker/passwords" viewer "$viewer_pw"
for i in $(seq "$devices"); do
  pw=$(secret)
  "$passwd_bin" -b "$dir/broker/passwords" "dev-$i" "$pw"
  printf '%s\n' "$pw" >"$dir/broker/dev-$i.pw"
done
cat >"$dir/broker/acl" <<ACL
user viewer
topic read devices/#
pattern readwrite devices/%u/#
ACL
cat >"$dir/broker/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous false
password_file $dir/broker/passwords
acl_file $dir/broker/acl
user $(id -un)
listener $mqtt_port 127.0.0.1
listener $ws_port 127.0.0.1
protocol websockets
CONF
"$broker_bin" -c "$dir/broker/mosquitto.conf" >"$dir/broker/mosquitto.log" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$broker_pid" 2>/dev/null ||
  { echo "fleet-demo: the broker did not start:" >&2; tail -5 "$dir/broker/mosquitto.log" >&2; exit 1; }
printf '%s\n' "$relay_pw" >"$dir/broker/relay.pw"
chmod 600 "$dir"/broker/*.pw

# The devices: scripts/demo.sh in its own root, playing, on a free HTTP port.
dev_pids=()
for i in $(seq "$devices"); do
  root="$dir/dev-$i"
  mkdir -p "$root/var/lib/mgrapi-sim" "$root/var/log"
  users="$root/var/lib/mgrapi-sim/users"
  WEBCFG_PASSWORD="$admin_pw" "$bin/webcfg" user add admin --file "$users" 2>/dev/null
  WEBCFG_PASSWORD="$relay_pw" "$bin/webcfg" user add relay --file "$users" 2>/dev/null
  "$repo/scripts/demo.sh" --root "$root" --build "$build" --http 127.0.0.1:0 --www "$repo/web" \
    --play --no-build >"$root/var/log/demo.log" 2>&1 &
  dev_pids+=($!)
done
ports=()
for i in $(seq "$devices"); do
  ready="$dir/dev-$i/var/run/webconfigd.ready"
  for _ in $(seq 400); do
    [ -f "$ready" ] && grep -q '^http=' "$ready" && break
    kill -0 "${dev_pids[$((i - 1))]}" 2>/dev/null || break
    sleep 0.05
  done
  port=$(sed -n 's/^http=//p' "$ready" 2>/dev/null || true)
  [ -n "$port" ] || { echo "fleet-demo: device $i did not start; see $dir/dev-$i/var/log/" >&2; exit 1; }
  ports+=("$port")
done

# One relay per device.
relay_pids=()
for i in $(seq "$devices"); do
  root="$dir/dev-$i"
  CONFIG_PLUGIN_ROOT="$root" "$bin/webcfg-relay" --broker "127.0.0.1:$mqtt_port" \
    --device-id "dev-$i" --console-url "http://127.0.0.1:${ports[$((i - 1))]}/" \
    --user relay --password-file "$dir/broker/relay.pw" \
    --broker-user "dev-$i" --broker-password-file "$dir/broker/dev-$i.pw" \
    >"$root/var/log/relay.log" 2>&1 &
  relay_pids+=($!)
  echo $! >"$root/var/run/relay.pid"
done
pids=("${relay_pids[@]}" "${dev_pids[@]}" "$broker_pid")

echo
echo "  fleet page: http://127.0.0.1:${ports[0]}/fleet.html?broker=ws://127.0.0.1:$ws_port&user=viewer"
echo "              broker login: viewer / $viewer_pw"
echo "  consoles:   http://127.0.0.1:PORT/ of each device (linked from its tile), login admin / $admin_pw"
echo "  broker:     127.0.0.1:$mqtt_port (MQTT), 127.0.0.1:$ws_port (WebSocket)"
echo "  watch:      mosquitto_sub -h 127.0.0.1 -p $mqtt_port -u viewer -P $viewer_pw -t 'devices/#' -v"
echo "  logs:       $dir/dev-N/var/log/ (relay.log, demo.log, ...), $dir/broker/mosquitto.log"
echo "  $devices devices. Ctrl-C stops everything."
echo

# Runs until interrupted, or until the broker ends.
wait "$broker_pid" || true
echo "fleet-demo: the broker ended; its log: $dir/broker/mosquitto.log" >&2
tail -5 "$dir/broker/mosquitto.log" >&2
exit 1
