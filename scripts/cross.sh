#!/usr/bin/env bash
# Builds fxsipd, linesim, mgsim and the unit tests for a Debian architecture
# and runs the unit tests under qemu-user.
# Usage: scripts/cross.sh ARCH [--package]
#   ARCH       armhf, arm64, mipsel or s390x (big-endian)
#   --package  also build the static daemon for size (MinSizeRel,
#              FXSIPD_STATIC) and its Debian package, in build-cross/ARCH-deb
# The build is in build-cross/ARCH; the target's libosip2, c-ares and
# GoogleTest are unpacked into build-cross/ARCH-sysroot (see
# cmake/toolchains/debian-cross.cmake for why unpacked, not installed).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
package=0
[ "${2:-}" = --package ] && package=1
case "$arch" in
  armhf | arm64 | mipsel | s390x) ;;
  *) echo "usage: scripts/cross.sh armhf|arm64|mipsel|s390x [--package]" >&2; exit 2 ;;
esac
toolchain=$PWD/cmake/toolchains/$arch.cmake
build=build-cross/$arch
sysroot=$PWD/build-cross/$arch-sysroot

FXSIPD_CROSS_ARCHES=$arch scripts/install-deps.sh cross

# The target's libraries, as the target's archive has them today.
target_packages=(libosip2-dev libosip2-15 libc-ares-dev libc-ares2 libgtest-dev libgmock-dev)
wanted=$(apt-cache policy "${target_packages[@]/%/:$arch}" | awk '/Candidate:/ {print $2}' | tr '\n' ' ')
if [ "$(cat "$sysroot/.versions" 2>/dev/null)" != "$wanted" ]; then
  rm -rf "$sysroot" "$build-debs"
  mkdir -p "$sysroot" "$build-debs"
  # Downloaded as the caller (apt's own user may not reach the build tree).
  (cd "$build-debs" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" \
    "${target_packages[@]/%/:$arch}")
  for deb in "$build-debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  rm -rf "$build-debs"
  echo "$wanted" >"$sysroot/.versions"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DFXSIPD_CROSS_SYSROOT="$sysroot" -DFXSIPD_BENCH=OFF >/dev/null
# The daemon, the stand-ins and the unit test binaries; the wire tests
# start peers that exist for the host only.
targets=(fxsipd linesim mgsim $(ninja -C "$build" -t targets all | sed -n 's/^\(unit_[a-z]*\): .*/\1/p' | sort -u))
ninja -C "$build" -j"${FXSIPD_JOBS:-6}" "${targets[@]}"

# Unit-labelled tests left out under emulation, each with its reason.
excluded=(
  # These start the media stand-in (mgsim, a target program): a program
  # that qemu-user runs starts only host programs unless the kernel hands
  # the target's programs to qemu (binfmt_misc), which a build machine or
  # container need not allow.
  media.mgcli_fixture.every_operation_against_the_stand_in_sends_real_rtp
  media.mgcli_fixture.refusals_of_the_stand_in_print_its_text_and_keep_the_connection
  media.mgcli_fixture.sessions_have_sixteen_slots_and_refuse_other_numbers
  media.mgcli_fixture.channels_keep_their_order_and_stop_at_sixteen
  media.mgcli_fixture.client_and_watch_connect_with_every_address_form
  media.line_mg_fixture.a_lost_gateway_is_reconnected_once_per_loss
  media.line_mg_fixture.a_watch_that_keeps_failing_says_why_once_per_reason
  media.line_mg_fixture.calls_forget_the_sessions_of_the_client_released_at_reconnection
  # A child that aborts makes qemu-user print a line of its own
  # ("qemu: uncaught target signal 6") into the stderr the test counts.
  runtime.log.buffered_lines_are_written_when_the_process_ends
)
# qemu-user 7.2 hands a MIPS program the host's number in SO_ERROR (111, not
# MIPS's 146 for ECONNREFUSED), so the error text the test expects is not
# the one the program prints.
if [ "$arch" = mipsel ]; then
  excluded+=(ui.uitrans.refused_datagram_error_is_taken_not_polled_forever)
fi
exclude_regex=$(IFS='|'; echo "^(${excluded[*]})\$" | sed 's/\./\\./g')
# A failed test runs once more, as test.sh does for the wire tests: a test
# that reads the clock in whole seconds (a call's duration in a callstate
# line) can see a second turn on a slow emulator; failures print either way.
(cd "$build" && ctest -L unit -E "$exclude_regex" -j"${FXSIPD_JOBS:-6}" --timeout 300 \
  --output-on-failure --repeat until-pass:2)

if [ "$package" = 1 ]; then
  deb_build=build-cross/$arch-deb
  cmake -S . -B "$deb_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DFXSIPD_CROSS_SYSROOT="$sysroot" -DFXSIPD_BENCH=OFF -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DFXSIPD_STATIC=ON -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  ninja -C "$deb_build" -j"${FXSIPD_JOBS:-6}" fxsipd linesim mgsim
  (cd "$deb_build" && cpack -G DEB)
fi
