#!/usr/bin/env bash
# Builds the daemon and runs every test. FXSIPD_SANITIZE=1 builds with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
build=build
flags=()
if [ "${FXSIPD_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  flags+=(-DFXSIPD_SANITIZE=ON -DFXSIPD_BENCH=OFF)
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300
