#!/bin/sh
# Builds the receive-path fuzzer with clang into build-fuzz/ and runs it for
# a bounded time (first argument: seconds, default 60) on a copy of the seed
# corpus. Crashes land in build-fuzz/fuzz-artifacts/.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
# The folders the receive path links with (the static library only brings
# in what the target uses).
folders="runtime;model;sipstack;net"

CXX=clang++ CC=clang cmake -S "$root" -B "$build" -G Ninja -DFXSIPD_FUZZ=ON \
  -DFXSIPD_BENCH=OFF -DFXSIPD_FOLDERS="$folders" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" receive_fuzz

corpus="$build/fuzz-corpus/receive"
artifacts="$build/fuzz-artifacts/"
mkdir -p "$corpus" "$artifacts"
cp "$root"/tests/data/sip/*.sip "$corpus"/
exec "$build/tests/fuzz/receive_fuzz" -max_total_time="$seconds" -max_len=65535 \
  -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
