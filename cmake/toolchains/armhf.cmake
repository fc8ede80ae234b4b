# Debian armhf: ARMv7 hard-float, little-endian, unsigned char.
set(FXSIPD_CROSS_ARCH armhf)
set(FXSIPD_CROSS_TRIPLET arm-linux-gnueabihf)
set(FXSIPD_CROSS_PROCESSOR arm)
set(FXSIPD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
