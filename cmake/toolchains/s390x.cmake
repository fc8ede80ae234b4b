# Debian s390x: 64-bit, big-endian (the byte order of a big-endian MIPS gateway), unsigned char.
set(FXSIPD_CROSS_ARCH s390x)
set(FXSIPD_CROSS_TRIPLET s390x-linux-gnu)
set(FXSIPD_CROSS_PROCESSOR s390x)
set(FXSIPD_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
