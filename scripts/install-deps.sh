#!/usr/bin/env bash
# Installs the Debian packages of the named groups, when missing. As root it
# runs apt-get; otherwise it prints the command to run and exits 1.
#
#   scripts/install-deps.sh [GROUP...]     (no group: demo and test)
#
#   demo   what the demo builds and runs: compiler, CMake, Ninja, Boost,
#          nlohmann/json, libcrypt
#   test   demo, plus the test and benchmark libraries (hiredis included), clang (TSan, fuzzing)
#          with clang-format and clang-tidy (scripts/lint.sh),
#          Chromium and Node.js for the console's tests, help2man for the
#          manual pages, systemd (systemd-analyze checks the unit), the MQTT
#          broker and client library for the relay, and nats-server (the
#          relay's test against a clustered broker)
#   fleet  demo, plus the MQTT broker, its client library and Node.js (the
#          fleet demo: scripts/fleet-demo.sh)
#   redis  the fan-out benchmark's Redis column
set -euo pipefail

demo_packages=(cmake ninja-build g++ libboost-dev nlohmann-json3-dev libcrypt-dev)
mqtt_packages=(mosquitto libmosquitto-dev mosquitto-clients openssl)
test_packages=(clang clang-format clang-tidy libgtest-dev libgmock-dev googletest libbenchmark-dev libhiredis-dev
               chromium help2man systemd "${mqtt_packages[@]}" nats-server)

[ $# -eq 0 ] && set -- demo test
packages=()
want_node=0
for group in "$@"; do
  case "$group" in
    demo) packages+=("${demo_packages[@]}") ;;
    test) packages+=("${demo_packages[@]}" "${test_packages[@]}"); want_node=1 ;;
    fleet) packages+=("${demo_packages[@]}" "${mqtt_packages[@]}"); want_node=1 ;;
    redis) packages+=(redis-server libhiredis-dev) ;;
    *) echo "install-deps: unknown group '$group' (known: demo, test, fleet, redis)" >&2; exit 2 ;;
  esac
done

missing=()
# Node.js may come from elsewhere than Debian (with npm inside): ask for the
# commands, not the packages.
if [ $want_node -eq 1 ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: missing packages; run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
