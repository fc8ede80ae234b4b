#!/bin/sh
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a
# bounded time on a copy of its seed corpus: the SIP receive path for the
# first argument's seconds (default 60), every other target of tests/fuzz/
# (the DNS reply, media gateway, UI, answer, STUN, SOCKS and cipher
# decoders) for a quarter of that each. A target X_fuzz is seeded from
# tests/data/X/, a cipher's S_crypt_fuzz from tests/data/crypt/S/, unless
# named below. Each input has one second (-timeout=1) and slow ones are
# reported (-report_slow_units=1): slow inputs are findings too. Crashes
# and slow inputs land in build-fuzz/fuzz-artifacts/.
set -eu
seconds=${1:-60}
short=$((seconds / 4))
[ "$short" -ge 5 ] || short=5
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
"$root/scripts/install-deps.sh" fuzz

CXX=clang++ CC=clang cmake -S "$root" -B "$build" -G Ninja -DFXSIPD_FUZZ=ON \
  -DFXSIPD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cd "$root/tests/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
ninja -C "$build" $targets

artifacts="$build/fuzz-artifacts/"
mkdir -p "$artifacts"
run() { # target seed-directory seed-pattern seconds
  corpus="$build/fuzz-corpus/$1"
  mkdir -p "$corpus"
  cp "$root"/tests/data/"$2"/$3 "$corpus"/ 2>/dev/null || true
  "$build/tests/fuzz/$1" -max_total_time="$4" -max_len=65535 -rss_limit_mb=2048 \
    -timeout=1 -report_slow_units=1 -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
}
for target in $targets; do
  case $target in
  receive_fuzz) run receive_fuzz sip '*.sip' "$seconds" ;;
  resolv_fuzz) run resolv_fuzz dns '*' "$short" ;;
  mgproto_fuzz) run mgproto_fuzz mg '*' "$short" ;;
  relay_fuzz) run relay_fuzz socks '*' "$short" ;;
  *_crypt_fuzz) run "$target" "crypt/${target%_crypt_fuzz}" '*' "$short" ;;
  *) run "$target" "${target%_fuzz}" '*' "$short" ;;
  esac
done
