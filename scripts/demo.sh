#!/usr/bin/env bash
# Builds the daemon and starts it with two simulated lines: stand-in UI
# sockets and a stand-in media process in a temporary directory, and a SIP
# server address on loopback that never answers. Shows the start-up and the
# configuration summary for a few seconds, then stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DFXSIPD_FOLDERS=all >/dev/null
cmake --build build --target fxsipd mgsim

seconds=${DEMO_SECONDS:-5}
dir=$(mktemp -d /tmp/fxsipd-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The media process stand-in, one listener per line.
build/mgsim "$dir/mg0" "$dir/mg1" > "$dir/mgsim.log" 2>&1 &
pids+=($!)

# The two lines' UI processes: datagram sockets that print what the daemon
# tells them.
python3 -u - "$dir" <<'PY' &
import os, select, socket, sys
d = sys.argv[1]
uis = {}
for k in range(2):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(os.path.join(d, "ui%d" % k))
    uis[s] = k
open(os.path.join(d, "ready"), "w").close()
while True:
    for s in select.select(list(uis), [], [])[0]:
        text = s.recv(65536).rstrip(b"\0").decode(errors="replace")
        print("line %d UI <- %r" % (uis[s], text))
PY
pids+=($!)

for _ in $(seq 100); do
  [ -e "$dir/ready" ] && [ -S "$dir/mg0" ] && [ -S "$dir/mg1" ] && break
  sleep 0.1
done
[ -e "$dir/ready" ] && [ -S "$dir/mg1" ] || { echo "stand-ins did not start" >&2; exit 1; }

: > "$dir/syscfg.conf" # an empty configuration store: built-in SIP timing
args=(-s "127.0.0.1:$(free_udp_port)" -u 1001 -l demo -n Demo
      --lport "$(free_udp_port)" --ui "$dir/ui%d" --mg "$dir/mg%d")
echo "starting: build/fxsipd ${args[*]}"
FXSIPD_SYSCFG="$dir/syscfg.conf" build/fxsipd "${args[@]}" &
pids+=($!)
sleep "$seconds"
echo "stopping after ${seconds}s"
