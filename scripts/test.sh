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
# Unit tests run on every core. The wire tests start real daemons, SIPp,
# Kamailio, baresip and relays with the daemon's real SIP timers: at most
# a few at a time, so a loaded machine does not stretch them past their
# waits (fewer under the sanitizers, which slow every process down). A
# wire test that fails is run once more: some real peers' timing under load
# is not the daemon's to decide (the failures are in the output either way).
jobs=$(nproc)
wire_jobs=4
[ "${FXSIPD_SANITIZE:-0}" = 1 ] && wire_jobs=3
[ "$jobs" -lt "$wire_jobs" ] && wire_jobs=$jobs
ctest --output-on-failure -j"$jobs" --timeout 300 -L unit
ctest --output-on-failure -j"$wire_jobs" --timeout 300 -LE unit --repeat until-pass:2
