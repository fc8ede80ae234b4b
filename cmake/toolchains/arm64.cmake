# Debian arm64: 64-bit ARM, little-endian, unsigned char.
set(FXSIPD_CROSS_ARCH arm64)
set(FXSIPD_CROSS_TRIPLET aarch64-linux-gnu)
set(FXSIPD_CROSS_PROCESSOR aarch64)
set(FXSIPD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
