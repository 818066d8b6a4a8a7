#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang
  libboost-dev nlohmann-json3-dev libcrypt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  chromium
)
# Extra groups, asked for by name: scripts/install-deps.sh browser
for group in "$@"; do
  case "$group" in
    redis) packages+=(redis-server libhiredis-dev) ;;  # the fan-out benchmark
    *) echo "install-deps: unknown group '$group' (known: redis)" >&2; exit 2 ;;
  esac
done

missing=()
# Node.js may come from elsewhere than Debian (with npm inside): ask for the
# commands, not the packages.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
for p in "${packages[@]}"; do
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
