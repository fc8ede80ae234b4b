#!/bin/sh
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a
# bounded time on a copy of its seed corpus: the SIP receive path for the
# first argument's seconds (default 60), the DNS reply, media gateway and UI
# decoders, the answer handlers, STUN answers and SOCKS replies for a
# quarter of that each. Crashes land
# in build-fuzz/fuzz-artifacts/.
set -eu
seconds=${1:-60}
short=$((seconds / 4))
[ "$short" -ge 5 ] || short=5
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
"$root/scripts/install-deps.sh" fuzz

CXX=clang++ CC=clang cmake -S "$root" -B "$build" -G Ninja -DFXSIPD_FUZZ=ON \
  -DFXSIPD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" receive_fuzz resolv_fuzz mgproto_fuzz ui_fuzz answers_fuzz stun_fuzz relay_fuzz

artifacts="$build/fuzz-artifacts/"
mkdir -p "$artifacts"
run() { # target seed-directory seed-pattern seconds
  corpus="$build/fuzz-corpus/$1"
  mkdir -p "$corpus"
  cp "$root"/tests/data/"$2"/$3 "$corpus"/ 2>/dev/null || true
  "$build/tests/fuzz/$1" -max_total_time="$4" -max_len=65535 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
}
run receive_fuzz sip '*.sip' "$seconds"
run resolv_fuzz dns '*' "$short"
run mgproto_fuzz mg '*' "$short"
run ui_fuzz ui '*' "$short"
run answers_fuzz answers '*' "$short"
run stun_fuzz stun '*' "$short"
run relay_fuzz socks '*' "$short"
