#!/bin/sh
# Builds the libFuzzer targets with clang into build-fuzz/, replays every
# seed of every target once (a crash, a leak or a slow seed fails the run),
# then runs each target for a bounded time on a copy of its seed corpus:
# the SIP receive path for the first argument's seconds (default 60), every
# other target of tests/fuzz/ (the DNS reply, media gateway, UI, answer,
# request, SDP answer, STUN, SOCKS and cipher targets) for a quarter of that
# each, two targets at a time where there are two cores. A target X_fuzz is
# seeded from tests/data/X/, a cipher's S_crypt_fuzz from tests/data/crypt/S/,
# unless named below. Each input has one second (-timeout=1) and slow ones
# are reported (-report_slow_units=1): slow inputs are findings too. Crashes
# and slow inputs land in build-fuzz/fuzz-artifacts/, each run's output in
# build-fuzz/fuzz-logs/.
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
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

# The seed directory of a target and the pattern of its seed files.
seed_dir() {
  case $1 in
  receive_fuzz) echo sip ;;
  resolv_fuzz) echo dns ;;
  mgproto_fuzz) echo mg ;;
  relay_fuzz) echo socks ;;
  *_crypt_fuzz) echo "crypt/${1%_crypt_fuzz}" ;;
  *) echo "${1%_fuzz}" ;;
  esac
}
seed_files() {
  case $1 in
  receive_fuzz) pattern='*.sip' ;;
  *) pattern='*' ;;
  esac
  for f in "$root/tests/data/$(seed_dir "$1")"/$pattern; do
    if [ -f "$f" ] && [ "${f##*/}" != README ]; then echo "$f"; fi
  done
}
seconds_of() {
  case $1 in
  receive_fuzz) echo "$seconds" ;;
  *) echo "$short" ;;
  esac
}

# Every seed once, as given: each file is one input. A crash, a leak or a
# time-out fails the run.
status=0
for target in $targets; do
  files=$(seed_files "$target")
  if [ -z "$files" ]; then
    echo "$target: no seeds in tests/data/$(seed_dir "$target")" >&2
    status=1
    continue
  fi
  # One argument per seed file (no seed name has a blank).
  # shellcheck disable=SC2086
  if "$build/tests/fuzz/$target" -timeout=1 -rss_limit_mb=2048 -artifact_prefix="$artifacts" \
    $files >"$logs/$target.replay" 2>&1; then
    echo "$target: $(echo "$files" | wc -l) seeds replayed"
  else
    echo "$target: replaying its seeds failed:" >&2
    tail -n 40 "$logs/$target.replay" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1

# The bounded runs, two at a time on two cores or more.
slots=$(nproc 2>/dev/null || echo 1)
[ "$slots" -le 2 ] || slots=2
run() { # target
  corpus="$build/fuzz-corpus/$1"
  mkdir -p "$corpus"
  # shellcheck disable=SC2046
  cp $(seed_files "$1") "$corpus"/
  "$build/tests/fuzz/$1" -max_total_time="$(seconds_of "$1")" -max_len=65535 \
    -rss_limit_mb=2048 -timeout=1 -report_slow_units=1 -artifact_prefix="$artifacts" \
    -print_final_stats=1 "$corpus" >"$logs/$1.run" 2>&1
}
report() { # target exit-status
  if [ "$2" -eq 0 ]; then
    slow=''
    grep -q '^Slowest unit' "$logs/$1.run" && slow=", slow inputs reported in $artifacts"
    echo "$1: $(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$1.run") runs," \
      "$(grep -E '^#[0-9]+' "$logs/$1.run" | tail -n 1 |
        sed -n 's/.*\(cov: [0-9]* ft: [0-9]*\).*/\1/p')$slow"
  else
    echo "$1: FAILED (see $logs/$1.run and $artifacts)" >&2
    tail -n 60 "$logs/$1.run" >&2
    status=1
  fi
}
set -- $targets
while [ $# -gt 0 ]; do
  first=$1
  shift
  if [ "$slots" -ge 2 ] && [ $# -gt 0 ]; then
    second=$1
    shift
    run "$first" &
    pid=$!
    rc=0
    run "$second" || rc=$?
    report "$second" "$rc"
    rc=0
    wait "$pid" || rc=$?
    report "$first" "$rc"
  else
    rc=0
    run "$first" || rc=$?
    report "$first" "$rc"
  fi
done
exit "$status"
