#!/usr/bin/env bash
# The daemon registering two simulated lines with a local registrar.
#
# Installs what is missing, builds, then starts in a temporary directory:
#   - Kamailio as a registrar (tests/kamailio/registrar.cfg) on a free
#     loopback UDP port, with the demo's two accounts as its users;
#   - mgsim, the stand-in media process, one listener per line;
#   - one linesim per line, the stand-in UI process, in its plain-words
#     mode; its output is shown prefixed with "[line N]";
#   - fxsipd with two lines and their two numbers, logins and passwords.
# It shows the registration (REGISTER, the challenge, the 200), the lines'
# service notices and the registrar's contact table, lets the daemon run
# for DEMO_SECONDS (default 8), sends ":logout" on line 0 and shows the
# unregistration, then stops everything it started, by PID.
#
# Fixed paths: the daemon binds /tmp/.ippui_cli<k> (the lines' UI links) and
# /tmp/.mg_cli0. As root the daemon runs in a private mount namespace
# (unshare -m) whose /tmp is the demo directory, so it never touches the
# real /tmp and a second daemon on the machine does not get in the way; the
# stand-ins stay outside and reach the daemon's sockets through the demo
# directory. As non-root (no mount namespace) the daemon uses the real
# /tmp/.ippui_cli<k>: the demo then refuses to start when another process
# already holds those paths.
#
# Every wait is a bounded poll; anything that does not come up ends the
# demo with status 1 and says what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh demo
cmake -S . -B build -G Ninja -DFXSIPD_FOLDERS=all >/dev/null
cmake --build build --target fxsipd mgsim linesim

seconds=${DEMO_SECONDS:-8}
KAMAILIO=${KAMAILIO:-/usr/sbin/kamailio}
KAMCMD=${KAMCMD:-/usr/sbin/kamcmd}
dir=$(mktemp -d /tmp/fxsipd-demo.XXXXXX)
pids=()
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

ul_dump() { "$KAMCMD" -s "unix:$dir/kamailio/kamailio_ctl" ul.dump 2>&1; }
in_contacts() { ul_dump | grep -q "$1"; }
not_in_contacts() { ! in_contacts "$1"; }
has() { grep -q -- "$2" "$1" 2>/dev/null; }

# The registrar's bindings, one line each: address of record and contact.
show_contacts() {
  ul_dump | awk '/AoR:/ {aor=$2} /Address:/ {print "  " aor " -> " $2; n++}
                 END {if (!n) print "  (no bindings)"}'
}

# The SIP start lines and authentication headers of the daemon's log from
# line $1 on (without the colour escapes and without the digest response).
show_sip() {
  tail -n "+$1" "$dir/fxsipd.log" | sed 's/\x1b\[[0-9;]*m//g' |
    grep -E '^(REGISTER sip:|SIP/2\.0 [0-9]{3}|WWW-Authenticate:|Contact:|Expires:)' |
    sed 's/^/  [fxsipd] /'
}

[ -x "$KAMAILIO" ] && [ -x "$KAMCMD" ] || fail "kamailio is not installed ($KAMAILIO, $KAMCMD)"

accounts=(1001 1002)
passwords=(secret1001 secret1002)

step "registrar: Kamailio with users ${accounts[*]}"
kam_port=$(free_udp_port)
mkdir -p "$dir/kamailio/db"
cp tests/kamailio/db/version "$dir/kamailio/db/version"
{
  echo 'id(int,auto) username(string) domain(string,null) password(string)'
  for i in "${!accounts[@]}"; do
    echo "$((i + 1)):${accounts[i]}:fxsipd.test:${passwords[i]}"
  done
} >"$dir/kamailio/db/subscriber"
sed -e "s|@PORT@|$kam_port|g" -e "s|@DIR@|$dir/kamailio|g" tests/kamailio/registrar.cfg \
  >"$dir/kamailio/registrar.cfg"
setsid "$KAMAILIO" -DD -E -f "$dir/kamailio/registrar.cfg" -m 16 -M 4 -w "$dir/kamailio" \
  -Y "$dir/kamailio" >"$dir/kamailio/log" 2>&1 &
kam_pid=$!
wait_until 10 registrar_answers "$kam_port" ||
  { tail -n 20 "$dir/kamailio/log" >&2; fail "Kamailio did not answer on 127.0.0.1:$kam_port"; }
echo "Kamailio (pid $kam_pid) answers on udp 127.0.0.1:$kam_port"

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
  for k in 0 1; do
    [ ! -e "/tmp/.ippui_cli$k" ] || fail "/tmp/.ippui_cli$k exists: another daemon may be running (run as root for a private /tmp)"
  done
fi

step "media process stand-in: mgsim"
build/mgsim "$dir/mg0" "$dir/mg1" >"$dir/mgsim.log" 2>&1 &
pids+=($!)
wait_until 5 test -S "$dir/mg1" || fail "mgsim did not open $dir/mg0 and $dir/mg1"
sed 's/^/  [mgsim] /' "$dir/mgsim.log"

step "UI process stand-ins: linesim for lines 0 and 1"
mkfifo "$dir/keys0" "$dir/keys1"
exec 3<>"$dir/keys0" 4<>"$dir/keys1" # held open: the keys a person would type
for k in 0 1; do
  build/linesim --line "$k" --ui "$dir/ui$k" --daemon "$cli/.ippui_cli$k" \
    <"$dir/keys$k" > >(tee "$dir/line$k.log" | sed -u "s/^/  [line $k] /") 2>&1 &
  pids+=($!)
done
for k in 0 1; do
  wait_until 5 test -S "$dir/ui$k" || fail "linesim for line $k did not bind $dir/ui$k"
done

step "daemon: fxsipd with two lines, accounts ${accounts[*]}"
sip_port=$(free_udp_port)
: >"$dir/syscfg.conf" # an empty configuration store: built-in SIP timing
args=(-s "127.0.0.1:$kam_port" --lport "$sip_port"
      --u1 "${accounts[0]}" --l1 "${accounts[0]}" --p1 "${passwords[0]}" --n1 "Line zero"
      --u2 "${accounts[1]}" --l2 "${accounts[1]}" --p2 "${passwords[1]}" --n2 "Line one"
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
daemon_up() {
  kill -0 "$daemon_pid" 2>/dev/null || { tail -n 30 "$dir/fxsipd.log" >&2; fail "fxsipd ended"; }
  has "$dir/fxsipd.log" "Display = "
}
wait_until 10 daemon_up || { tail -n 30 "$dir/fxsipd.log" >&2; fail "fxsipd did not start"; }
echo "fxsipd (pid $daemon_pid) runs, SIP on udp 127.0.0.1:$sip_port"

step "registration"
wait_until 15 has "$dir/line0.log" "SVRD" ||
  { tail -n 40 "$dir/fxsipd.log" >&2; fail "line 0 heard no SVRD service notice"; }
wait_until 15 has "$dir/line1.log" "SVRD" ||
  { tail -n 40 "$dir/fxsipd.log" >&2; fail "line 1 heard no SVRD service notice"; }
for a in "${accounts[@]}"; do
  wait_until 5 in_contacts "sip:$a@127.0.0.1:$sip_port" ||
    { ul_dump >&2; fail "the registrar holds no contact for $a"; }
done
show_sip 1
log_mark=$(($(wc -l <"$dir/fxsipd.log") + 1))

step "the registrar's contact table (kamcmd ul.dump)"
show_contacts

step "running for ${seconds}s"
sleep "$seconds" # the demo's running time for a person to watch; no synchronisation
kill -0 "$daemon_pid" 2>/dev/null || fail "fxsipd ended while running"

step "line 0 types :logout"
echo ":logout" >&3
wait_until 15 has "$dir/line0.log" "logout" ||
  { tail -n 40 "$dir/fxsipd.log" >&2; fail "line 0 heard no logout notice"; }
wait_until 5 not_in_contacts "sip:${accounts[0]}@127.0.0.1:$sip_port" ||
  { ul_dump >&2; fail "the registrar still holds ${accounts[0]}"; }
show_sip "$log_mark"

step "the registrar's contact table after the logout"
show_contacts

step "stopping"
