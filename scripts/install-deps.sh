#!/usr/bin/env bash
# Installs the Debian packages fxsipd needs, by purpose:
#   run    what the daemon needs at run time
#   build  what building it needs (compiler, CMake, libraries' headers)
#   demo   build, plus what the demo starts (Kamailio, a softphone)
#   test   demo, plus the test frameworks and the peers the tests start
#   fuzz   build, plus clang and its fuzzing runtime
#   all    everything above (the default)
#   cross  build, plus qemu-user and a cross compiler for each Debian
#          architecture named in FXSIPD_CROSS_ARCHES (armhf arm64 mipsel
#          s390x), which dpkg learns; not part of all (scripts/cross.sh
#          fetches the target's libraries itself)
# Usage: scripts/install-deps.sh [PURPOSE...]
# As root it prints what it installs and runs apt-get; otherwise it prints
# the command to run. Kamailio's own system service, which the Debian
# package enables, is kept from holding port 5060 (the daemon's default):
# the tests and the demo start Kamailio themselves on ports of their own.
set -euo pipefail

run=(libosip2-15 libc-ares2)
build=(cmake ninja-build g++ pkg-config libosip2-dev libc-ares-dev clang-format)
demo=(kamailio baresip iproute2 util-linux python3)
test=(libgtest-dev libgmock-dev libbenchmark-dev sip-tester dnsmasq-base valgrind
      stun-server dante-server nftables sipvicious linphone-cli)
fuzz=(clang libclang-rt-14-dev)
cross_arches=(${FXSIPD_CROSS_ARCHES:-})
cross=(qemu-user)
for arch in "${cross_arches[@]}"; do
  cross+=("crossbuild-essential-$arch")
done

purposes=("$@")
[ ${#purposes[@]} -eq 0 ] && purposes=(all)
packages=()
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    run) packages+=("${run[@]}") ;;
    build) packages+=("${run[@]}" "${build[@]}") ;;
    demo) packages+=("${run[@]}" "${build[@]}" "${demo[@]}") ;;
    test) packages+=("${run[@]}" "${build[@]}" "${demo[@]}" "${test[@]}") ;;
    fuzz) packages+=("${run[@]}" "${build[@]}" "${fuzz[@]}") ;;
    all) packages+=("${run[@]}" "${build[@]}" "${demo[@]}" "${test[@]}" "${fuzz[@]}") ;;
    cross) packages+=("${run[@]}" "${build[@]}" "${cross[@]}") ;;
    *) echo "install-deps.sh: unknown purpose '$purpose' (run, build, demo, test, fuzz, all, cross)" >&2
       exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Kamailio's system service: stopped and disabled where a service manager
# runs, so port 5060 stays free for the daemon.
keep_kamailio_service_off() {
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1 &&
     systemctl is-enabled --quiet kamailio.service 2>/dev/null; then
    echo "install-deps.sh: disabling the system's kamailio service (port 5060)"
    systemctl disable --now kamailio.service >/dev/null 2>&1 || true
  fi
}

# A foreign architecture's package lists are read only once dpkg knows it.
new_arches=()
for arch in "${cross_arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || new_arches+=("$arch")
done
if [ ${#new_arches[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  for arch in "${new_arches[@]}"; do dpkg --add-architecture "$arch"; done
  apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

if [ ${#missing[@]} -eq 0 ]; then
  [ "$(id -u)" -eq 0 ] && keep_kamailio_service_off
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ ${#new_arches[@]} -gt 0 ] && echo "add the architectures with: sudo dpkg --add-architecture ${new_arches[*]}" >&2
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Other installs may hold the package database: wait for them.
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
keep_kamailio_service_off
