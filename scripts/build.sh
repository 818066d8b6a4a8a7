#!/usr/bin/env bash
# Installs what is missing and builds everything (tests and benchmarks
# included) into build/. The demo builds less: scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCP_BUILD_TESTS=ON -DCP_BUILD_BENCH=ON >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
echo "built: build/lib/libconfig-plugin.so and the tools in build/bin/"
