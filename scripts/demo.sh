#!/usr/bin/env bash
# Two simulated telephones call each other.
#
#   scripts/demo.sh          both phones are lines of one fxsipd, registered
#                            as 1001 and 1002 at a local Kamailio
#   scripts/demo.sh --p2p    each phone is the line of its own fxsipd, and
#                            the two daemons talk peer to peer, no server
#
# Installs what is missing, builds, then starts in a temporary directory:
#   - (without --p2p) Kamailio as registrar and proxy (tests/kamailio/
#     registrar.cfg) on a free loopback UDP port, with the users 1001, 1002;
#   - for each phone mgsim, the stand-in media process of its line, and
#     linesim, the stand-in UI process (handset and display) in its
#     plain-words mode; their output is shown prefixed "[phone 1]" and
#     "[phone 2]";
#   - fxsipd: one daemon with both lines and the accounts 1001 and 1002, or
#     (--p2p) one daemon per phone.
# Phone 1 lifts the handset and dials phone 2 (1002, or the other daemon's
# address); phone 2 rings, is lifted, both talk for DEMO_SECONDS (default
# 3), phone 1 hangs up. Then the SIP ladder of the call from the daemon's
# log, one line per message, the RTP packet counts at both mgsims, and
# what each phone heard: each mgsim sends a tone of its own (phone 1
# 1 500 Hz, phone 2 1 000 Hz) and tells the frequency it receives.
# The last line says what was shown and that it succeeded, or which step
# failed. Everything started is stopped by its PID. Nothing outside this
# machine is needed.
#
# Fixed paths: a daemon binds /tmp/.ippui_cli<N> (its lines' UI links) and
# /tmp/.mg_cli0. Each daemon runs in a private mount namespace (unshare -m,
# or unshare -r -m without root) whose /tmp is a directory of the demo's, so
# it never touches the real /tmp and daemons do not get in each other's way;
# the stand-ins stay outside and reach the daemon's sockets through that
# directory. Where no namespace can be made, the one daemon of the Kamailio
# demo uses the real /tmp (and the demo refuses to start when another
# process holds /tmp/.ippui_cli0); the --p2p demo then cannot run.
#
# Every wait is a bounded poll.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
p2p=0
case "${1:-}" in
  --p2p) p2p=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--p2p]" >&2; exit 2 ;;
esac
scripts/install-deps.sh demo
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target fxsipd mgsim linesim

seconds=${DEMO_SECONDS:-3}
KAMAILIO=${KAMAILIO:-/usr/sbin/kamailio}
dir=$(mktemp -d /tmp/fxsipd-demo.XXXXXX)
pids=()
current="start-up"
cleanup() {
  local rc=$?
  exec 3>&- 4>&- 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${kam_pid:-}" ] && { kill -TERM -- "-$kam_pid" 2>/dev/null || true; wait "$kam_pid" 2>/dev/null || true; }
  rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  echo "demo FAILED at the step \"$current\": $*"
  exit 1
}
step() {
  current=$*
  printf '\n=== %s\n' "$*"
}

# Polls a command every 0.1 s until it succeeds; false after $1 seconds.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True when the registrar answers an OPTIONS with 200 within 0.3 s.
registrar_answers() {
  python3 - "$1" <<'PY'
import socket, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
here = "127.0.0.1:%d" % s.getsockname()[1]
there = "127.0.0.1:%d" % port
s.sendto(("OPTIONS sip:%s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-demo\r\n"
          "From: <sip:probe@%s>;tag=p\r\nTo: <sip:%s>\r\nCall-ID: demo-probe\r\n"
          "CSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\nContent-Length: 0\r\n\r\n"
          % (there, here, here, there)).encode(), ("127.0.0.1", port))
s.settimeout(0.3)
try:
    sys.exit(0 if s.recv(4096).startswith(b"SIP/2.0 200") else 1)
except OSError:
    sys.exit(1)
PY
}

has() { grep -q -- "$2" "$1" 2>/dev/null; }

# The SIP messages of a daemon's log ($1) from line $2 on, one line each:
# the direction towards the peer named $3, the method and target of a
# request, or the status of an answer with its CSeq method.
ladder() {
  tail -n "+$2" "$1" | sed 's/\x1b\[[0-9;]*m//g' | tr -d '\r' | awk -v peer="$3" '
    /Sending Message to / { dir = "fxsipd ---> " peer " "; want = 1; next }
    /Receive a Message:/ { dir = "fxsipd <--- " peer " "; want = 1; next }
    want == 1 && /^(SIP\/2\.0 [0-9][0-9][0-9]|[A-Z]+ sip:)/ { start = $0; want = 2; next }
    want == 2 && /^CSeq:/ {
      if (start ~ /^SIP/) { sub(/^SIP\/2\.0 /, "", start); start = start "  (" $3 ")" }
      else { split(start, w, " "); start = w[1] " " w[2] }
      printf "  %s %s\n", dir, start
      want = 0
    }'
}

# The RTP counts of the last channel an mgsim log ($1) closed.
rtp_counts() {
  grep -E 'close channel|released' "$1" | tail -n 1 |
    sed -E 's/.*rtp sent ([0-9]+) received ([0-9]+).*/sent \1, received \2/'
}

# Can a daemon get a private /tmp here? As root a mount namespace; without
# root one inside a user namespace.
if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare -m --propagation private)
else
  ns=(unshare -r -m --propagation private)
fi
private_tmp=1
"${ns[@]}" true 2>/dev/null || private_tmp=0
if [ "$private_tmp" -eq 0 ]; then
  [ "$p2p" -eq 0 ] || fail "the --p2p demo needs a private /tmp per daemon (unshare -m): run it as root"
  [ ! -e /tmp/.ippui_cli0 ] ||
    fail "/tmp/.ippui_cli0 exists: another daemon may be running (run as root for a private /tmp)"
fi

# Starts a daemon whose paths live in $1 (its own /tmp when private), with
# its log in $1/fxsipd.log; the remaining words are its options. Sets
# daemon_pid.
start_daemon() {
  local home=$1
  shift
  : >"$home/syscfg.conf" # an empty configuration store: built-in SIP timing
  if [ "$private_tmp" -eq 1 ]; then
    # The program is opened before the mount, which may hide where it lives.
    FXSIPD_SYSCFG=/tmp/syscfg.conf FXSIPD_IFACE=lo "${ns[@]}" sh -c \
      'p=$1 && exec 3<"$p" && mount --bind "$0" /tmp && shift && exec /proc/self/fd/3 "$@"' \
      "$home" "$root/build/fxsipd" "$@" --ui /tmp/ui%d --mg /tmp/mg%d \
      >"$home/fxsipd.log" 2>&1 &
  else
    FXSIPD_SYSCFG="$home/syscfg.conf" FXSIPD_IFACE=lo build/fxsipd "$@" \
      --ui "$home/ui%d" --mg "$home/mg%d" >"$home/fxsipd.log" 2>&1 &
  fi
  daemon_pid=$!
  pids+=($daemon_pid)
}

# The tone each phone's mgsim sends, in Hz.
tone_of() { if [ "$1" -eq 1 ]; then echo 1500; else echo 1000; fi; }
# A frequency as a person reads it: 1500 is "1 500".
hz_text() { echo "$1" | sed -E ':a; s/^([0-9]+)([0-9]{3})/\1 \2/; ta'; }

# The stand-ins of phone $1 (1 or 2): line index $3 of the daemon whose
# paths live in $2. Its keys are written to file descriptor 2 + phone.
start_phone() {
  local n=$1 home=$2 k=$3 cli
  if [ "$private_tmp" -eq 1 ]; then cli=$home; else cli=/tmp; fi
  build/mgsim --tone "$(tone_of "$n")" "$home/mg$k" >"$dir/mgsim$n.log" 2>&1 &
  pids+=($!)
  wait_until 5 test -S "$home/mg$k" || fail "mgsim of phone $n did not open $home/mg$k"
  mkfifo "$dir/keys$n"
  eval "exec $((2 + n))<>\"$dir/keys$n\"" # held open: the keys a person would press
  build/linesim --line "$k" --ui "$home/ui$k" --daemon "$cli/.ippui_cli$k" \
    <"$dir/keys$n" > >(tee "$dir/line$n.log" | sed -u "s/^/  [phone $n] /") 2>&1 &
  pids+=($!)
  wait_until 5 test -S "$home/ui$k" || fail "linesim of phone $n did not bind $home/ui$k"
}
press() { echo "$2" >&$((2 + $1)); }

if [ "$p2p" -eq 0 ]; then
  step "SIP server: Kamailio, registrar and proxy for the users 1001 and 1002"
  [ -x "$KAMAILIO" ] || fail "kamailio is not installed ($KAMAILIO)"
  kam_port=$(free_udp_port)
  mkdir -p "$dir/kamailio/db"
  cp tests/kamailio/db/version tests/kamailio/db/subscriber "$dir/kamailio/db/"
  sed -e "s|@PORT@|$kam_port|g" -e "s|@DIR@|$dir/kamailio|g" tests/kamailio/registrar.cfg \
    >"$dir/kamailio/registrar.cfg"
  setsid "$KAMAILIO" -DD -E -f "$dir/kamailio/registrar.cfg" -m 16 -M 4 -w "$dir/kamailio" \
    -Y "$dir/kamailio" >"$dir/kamailio/log" 2>&1 &
  kam_pid=$!
  wait_until 10 registrar_answers "$kam_port" ||
    { tail -n 20 "$dir/kamailio/log" >&2; fail "Kamailio did not answer on 127.0.0.1:$kam_port"; }
  echo "Kamailio (pid $kam_pid) answers on udp 127.0.0.1:$kam_port"

  step "the phones' stand-ins: an mgsim and a linesim for each line"
  mkdir -p "$dir/d"
  start_phone 1 "$dir/d" 0
  start_phone 2 "$dir/d" 1

  step "daemon: fxsipd with two lines, accounts 1001 and 1002"
  args=(-s "127.0.0.1:$kam_port" --lport "$(free_udp_port)" -u 1001 -l 1001 -p secret1001
        --u2 1002 --l2 1002 --p2 secret1002)
  echo "build/fxsipd ${args[*]//secret*/***}"
  start_daemon "$dir/d" "${args[@]}"
  logs=("$dir/d/fxsipd.log")
  peer=Kamailio
  target=1002
  ready=SVRD
else
  step "the phones' stand-ins: an mgsim and a linesim for each daemon's line"
  mkdir -p "$dir/a" "$dir/b"
  start_phone 1 "$dir/a" 0
  start_phone 2 "$dir/b" 0

  step "daemons: two fxsipd in peer-to-peer mode, no server"
  port_a=$(free_udp_port)
  port_b=$(free_udp_port)
  echo "build/fxsipd --p2p --lport $port_a    (phone 1)"
  start_daemon "$dir/a" --p2p --lport "$port_a"
  echo "build/fxsipd --p2p --lport $port_b    (phone 2)"
  start_daemon "$dir/b" --p2p --lport "$port_b"
  logs=("$dir/a/fxsipd.log" "$dir/b/fxsipd.log")
  peer="the other fxsipd"
  target="127.0.0.1@127.0.0.1:$port_b" # the other daemon's address as the number
  ready=SVRD2
fi

alive() {
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || fail "a process of the demo ended (pid $p)"; done
}
for n in 1 2; do
  wait_until 15 grep -q "<- $ready" "$dir/line$n.log" ||
    { tail -n 40 "${logs[0]}" >&2; fail "phone $n heard no $ready (ready) notice"; }
  # The line reaches its media process a second after the start.
  wait_until 5 has "$dir/mgsim$n.log" "get description" || fail "phone $n's daemon did not reach its mgsim"
done
alive
echo "both phones are ready"
marks=()
for l in "${logs[@]}"; do marks+=($(($(wc -l <"$l") + 1))); done

step "phone 1 lifts the handset"
press 1 lift
wait_until 5 has "$dir/line1.log" "DIAL TONE" || fail "no dial tone at phone 1"

step "and dials $target"
if [ "$p2p" -eq 0 ]; then press 1 "$target"; else press 1 "raw $target"; fi
wait_until 15 has "$dir/line2.log" "RINGING" ||
  { tail -n 40 "${logs[-1]}" >&2; fail "phone 2 did not ring"; }
wait_until 5 has "$dir/line1.log" "RING-BACK\|ring-back\|RINGBACK" || true

step "phone 2 lifts the handset"
press 2 lift
wait_until 10 has "$dir/line2.log" "call answered" || fail "phone 2 did not connect"
wait_until 10 has "$dir/line1.log" "call answered" || fail "phone 1 did not see the answer"

step "talking for ${seconds}s"
sleep "$seconds" # the call's length for a person to watch; no synchronisation
alive

step "phone 1 hangs up, then phone 2"
press 1 hang
wait_until 5 has "$dir/line1.log" "call record" || fail "no call record at phone 1"
wait_until 10 has "$dir/line2.log" "call record" || fail "phone 2 did not see the call end"
press 2 hang
for n in 1 2; do
  wait_until 5 grep -qE 'close channel|released' "$dir/mgsim$n.log" ||
    fail "the media channel of phone $n was not closed"
done
sleep 0.3 # the last lines of the stand-ins reach the screen

step "the SIP ladder of the call (from the daemon's log$([ "$p2p" -eq 1 ] && echo " of phone 1"))"
ladder "${logs[0]}" "${marks[0]}" "$peer"

step "RTP packets at both phones' media processes"
r1=$(rtp_counts "$dir/mgsim1.log")
r2=$(rtp_counts "$dir/mgsim2.log")
echo "  phone 1 (mgsim): $r1"
echo "  phone 2 (mgsim): $r2"
for r in "$r1" "$r2"; do
  [[ $r =~ sent\ [1-9][0-9]*,\ received\ [1-9] ]] || fail "RTP did not flow both ways ($r)"
done

step "what each phone heard"
for n in 1 2; do
  other=$((3 - n))
  heard=$(sed -nE 's/.*: hears ([0-9]+) Hz$/\1/p' "$dir/mgsim$n.log" | tail -n 1)
  [ -n "$heard" ] || fail "phone $n heard no tone"
  echo "  phone $n hears $(hz_text "$heard") Hz from phone $other"
  [ "$heard" -eq "$(tone_of "$other")" ] ||
    fail "phone $n heard $(hz_text "$heard") Hz, not phone $other's $(hz_text "$(tone_of "$other")") Hz"
done

current="stopping"
if [ "$p2p" -eq 0 ]; then
  how="two lines of one fxsipd through the local Kamailio"
else
  how="two fxsipd peer to peer, without a server"
fi
echo
echo "demo: a call between two simulated phones ($how): ringing, answer, talk, hang-up, the SIP ladder, RTP both ways at both ends and each phone hearing the other's tone; it succeeded"
