#!/usr/bin/env bash
# A simulated telephone calls a softphone through a local SIP server.
#
# Installs what is missing, builds, then starts in a temporary directory:
#   - Kamailio as registrar and proxy (tests/kamailio/registrar.cfg) on a
#     free loopback UDP port, with the users 1001 (the phone) and 2001;
#   - baresip, Debian's softphone, headless, registered there as 2001,
#     answering every call at once with a 1 kHz tone as its voice;
#   - mgsim, the stand-in media process of the phone's line;
#   - linesim, the stand-in UI process of the line, in its plain-words
#     mode; its output is shown prefixed with "[phone]";
#   - fxsipd with that line and the account 1001.
# It shows the registration in short, then a whole call as the person at
# the phone sees it: handset lifted (dial tone), 2001 dialled (ring-back),
# answered (connected), DEMO_SECONDS (default 3) of talk, handset put down
# (the call record); then the SIP ladder of the call from the daemon's log,
# one line per message, and the RTP packet counts at both ends (mgsim's
# channel and baresip's audio stream). Then it stops everything it
# started, by PID. No server outside this machine is needed.
#
# Fixed paths: the daemon binds /tmp/.ippui_cli0 (the line's UI link) and
# /tmp/.mg_cli0. As root the daemon runs in a private mount namespace
# (unshare -m) whose /tmp is the demo directory, so it never touches the
# real /tmp and a second daemon on the machine does not get in the way; the
# stand-ins stay outside and reach the daemon's sockets through the demo
# directory. As non-root (no mount namespace) the daemon uses the real
# /tmp/.ippui_cli0: the demo then refuses to start when another process
# already holds that path.
#
# Every wait is a bounded poll; anything that does not come up ends the
# demo with status 1 and says what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh demo
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target fxsipd mgsim linesim

seconds=${DEMO_SECONDS:-3}
KAMAILIO=${KAMAILIO:-/usr/sbin/kamailio}
BARESIP=${BARESIP:-/usr/bin/baresip}
dir=$(mktemp -d /tmp/fxsipd-demo.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  exec 3>&- 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${bs_pid:-}" ] && { kill -TERM -- "-$bs_pid" 2>/dev/null || true; wait "$bs_pid" 2>/dev/null || true; }
  [ -n "${kam_pid:-}" ] && { kill -TERM -- "-$kam_pid" 2>/dev/null || true; wait "$kam_pid" 2>/dev/null || true; }
  rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  exit 1
}
step() { printf '\n=== %s\n' "$*"; }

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

free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sends one command to baresip's ctrl_tcp port (netstring-framed JSON);
# prints the text of its answer.
baresip_command() {
  python3 - "$bs_ctrl" "$1" <<'PY'
import json, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
b = json.dumps({"command": sys.argv[2], "token": "demo"}).encode()
s.sendall(str(len(b)).encode() + b":" + b + b",")
got = b""
while b'"token":"demo"' not in got:
    part = s.recv(65536)
    if not part:
        break
    got += part
try:
    text = got[got.rfind(b":", 0, got.find(b'{"response"')) + 1:]
    print(json.loads(text[:text.rfind(b"}") + 1]).get("data", ""))
except ValueError:
    pass
PY
}

# The SIP messages of the daemon's log from line $1 on, one line each: the
# direction (every message goes to or comes from Kamailio), the method and
# target of a request, or the status of an answer with its CSeq method.
ladder() {
  tail -n "+$1" "$dir/fxsipd.log" | sed 's/\x1b\[[0-9;]*m//g' | tr -d '\r' | awk '
    /Sending Message to / { dir = "fxsipd ---> Kamailio "; want = 1; next }
    /Receive a Message:/ { dir = "fxsipd <--- Kamailio "; want = 1; next }
    want == 1 && /^(SIP\/2\.0 [0-9][0-9][0-9]|[A-Z]+ sip:)/ { start = $0; want = 2; next }
    want == 2 && /^CSeq:/ {
      if (start ~ /^SIP/) { sub(/^SIP\/2\.0 /, "", start); start = start "  (" $3 ")" }
      else { split(start, w, " "); start = w[1] " " w[2] }
      printf "  %s %s\n", dir, start
      want = 0
    }'
}

[ -x "$KAMAILIO" ] || fail "kamailio is not installed ($KAMAILIO)"
[ -x "$BARESIP" ] || fail "baresip is not installed ($BARESIP)"

step "SIP server: Kamailio, registrar and proxy for the users 1001 and 2001"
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

step "softphone: baresip, registered as 2001, answering at once"
mkdir -p "$dir/baresip"
bs_ctrl=$(free_tcp_port)
{
  printf '%s\n' "poll_method poll" "sip_listen 127.0.0.1:$(free_udp_port)" "sip_trans_def udp" \
    "net_interface 127.0.0.1" "rtp_ports 20000-32000" "audio_source ausine,1000" \
    "ausrc_srate 48000" "ausrc_channels 2" "module_path /usr/lib/baresip/modules" \
    "module g711.so" "module ausine.so" "module ctrl_tcp.so" \
    "module_app account.so" "module_app menu.so" "ctrl_tcp_listen 127.0.0.1:$bs_ctrl"
} >"$dir/baresip/config"
echo "<sip:2001@fxsipd.test>;outbound=\"sip:127.0.0.1:$kam_port\";auth_user=2001;auth_pass=secret2001;answermode=auto;regint=600;audio_codecs=PCMU,PCMA" \
  >"$dir/baresip/accounts"
: >"$dir/baresip/contacts"
setsid "$BARESIP" -f "$dir/baresip" </dev/null >"$dir/baresip/log" 2>&1 &
bs_pid=$!
wait_until 10 has "$dir/baresip/log" "2001@fxsipd.test: {0/UDP/v4} 200 OK" ||
  { tail -n 20 "$dir/baresip/log" >&2; fail "baresip did not register as 2001"; }
baresip_command statmode >/dev/null # its status line would fill the log during the call
echo "baresip (pid $bs_pid) is registered as 2001"

# Where the daemon's paths are, as the daemon sees them ($seen) and as the
# stand-ins outside reach them ($cli).
if [ "$(id -u)" -eq 0 ]; then
  seen=/tmp
  cli=$dir
  private_tmp=1
else
  seen=$dir
  cli=/tmp
  private_tmp=0
  [ ! -e /tmp/.ippui_cli0 ] ||
    fail "/tmp/.ippui_cli0 exists: another daemon may be running (run as root for a private /tmp)"
fi

step "the phone's stand-ins: mgsim (media) and linesim (handset and display)"
build/mgsim "$dir/mg0" >"$dir/mgsim.log" 2>&1 &
mg_pid=$!
pids+=($mg_pid)
wait_until 5 test -S "$dir/mg0" || fail "mgsim did not open $dir/mg0"
mkfifo "$dir/keys"
exec 3<>"$dir/keys" # held open: the keys a person would press
build/linesim --line 0 --ui "$dir/ui0" --daemon "$cli/.ippui_cli0" \
  <"$dir/keys" > >(tee "$dir/line.log" | sed -u "s/^/  [phone] /") 2>&1 &
pids+=($!)
wait_until 5 test -S "$dir/ui0" || fail "linesim did not bind $dir/ui0"

step "daemon: fxsipd with one line, account 1001"
sip_port=$(free_udp_port)
: >"$dir/syscfg.conf" # an empty configuration store: built-in SIP timing
args=(-s "127.0.0.1:$kam_port" --lport "$sip_port" -u 1001 -l 1001 -p secret1001
      --ui "$seen/ui%d" --mg "$seen/mg%d")
echo "build/fxsipd ${args[*]//secret*/***}"
if [ "$private_tmp" -eq 1 ]; then
  # The program is opened before the mount, which may hide where it lives.
  FXSIPD_SYSCFG=/tmp/syscfg.conf unshare -m --propagation private sh -c \
    'p=$1 && exec 3<"$p" && mount --bind "$0" /tmp && shift && exec /proc/self/fd/3 "$@"' \
    "$dir" "$root/build/fxsipd" "${args[@]}" >"$dir/fxsipd.log" 2>&1 &
else
  FXSIPD_SYSCFG="$dir/syscfg.conf" build/fxsipd "${args[@]}" >"$dir/fxsipd.log" 2>&1 &
fi
daemon_pid=$!
pids+=($daemon_pid)
alive() {
  kill -0 "$daemon_pid" 2>/dev/null || { tail -n 30 "$dir/fxsipd.log" >&2; fail "fxsipd ended"; }
}
wait_until 15 has "$dir/line.log" "SVRD" ||
  { tail -n 40 "$dir/fxsipd.log" >&2; fail "the line heard no SVRD service notice"; }
# The line reaches its media process a second after the start.
wait_until 5 has "$dir/mgsim.log" "get description" || fail "the daemon did not reach mgsim"
alive
echo "registered:"
ladder 1
call_mark=$(($(wc -l <"$dir/fxsipd.log") + 1))

step "the person lifts the handset"
echo "lift" >&3
wait_until 5 has "$dir/line.log" "DIAL TONE" || fail "no dial tone on the line"

step "and dials 2001"
echo "2001" >&3
wait_until 15 has "$dir/line.log" "call answered" ||
  { tail -n 40 "$dir/fxsipd.log" >&2; fail "the call was not answered"; }
wait_until 5 has "$dir/baresip/log" "Call established" || fail "baresip did not take the call"

step "talking for ${seconds}s"
sleep "$seconds" # the call's length for a person to watch; no synchronisation
alive

# baresip's own counts; its stream ends with the call.
baresip_command audio_debug >"$dir/baresip/audio_debug"

step "the person hangs up"
echo "hang" >&3
wait_until 5 has "$dir/line.log" "call record" || fail "no call record on the line"
wait_until 5 has "$dir/baresip/log" "terminated" || fail "baresip did not see the call end"
wait_until 5 grep -qE 'close channel|released' "$dir/mgsim.log" ||
  fail "the media channel was not closed"
sleep 0.3 # the last lines of the stand-ins reach the screen

step "the SIP ladder of the call (from the daemon's log)"
ladder "$call_mark"

step "RTP packets at both ends"
grep -E 'close channel|released' "$dir/mgsim.log" | tail -n 1 |
  sed -E 's/.*rtp sent ([0-9]+) received ([0-9]+).*/  the phone (mgsim):       sent \1, received \2/'
bs_sent=$(grep -o 'TX: packets=[0-9]*' "$dir/baresip/audio_debug" | grep -o '[0-9]*$' || true)
bs_rcvd=$(grep -o 'rcvd=[0-9]*' "$dir/baresip/audio_debug" | grep -o '[0-9]*$' || true)
echo "  the softphone (baresip): sent ${bs_sent:-?}, received ${bs_rcvd:-?} (just before the hang-up)"

step "stopping"
