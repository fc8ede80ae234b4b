# Debian mipsel: 32-bit MIPS, little-endian, signed char.
set(FXSIPD_CROSS_ARCH mipsel)
set(FXSIPD_CROSS_TRIPLET mipsel-linux-gnu)
set(FXSIPD_CROSS_PROCESSOR mipsel)
set(FXSIPD_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
