#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libosip2-dev libc-ares-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang-format
          sip-tester dnsmasq-base kamailio clang libclang-rt-14-dev iproute2 util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
