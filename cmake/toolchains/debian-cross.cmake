# Cross build for a Debian architecture, included by the per-target files
# beside it once they have set FXSIPD_CROSS_ARCH (Debian's name),
# FXSIPD_CROSS_TRIPLET (GNU triplet), FXSIPD_CROSS_PROCESSOR and
# FXSIPD_CROSS_QEMU (qemu-user's program for the CPU).
#
# The compiler, the C library and the C++ runtime are Debian's cross
# toolchain (crossbuild-essential-ARCH, under /usr/TRIPLET). libosip2,
# c-ares and GoogleTest of the target come from FXSIPD_CROSS_SYSROOT, a
# directory into which the target's Debian packages are unpacked
# (scripts/cross.sh fills it): unpacked rather than installed as :ARCH
# packages, since a library that the host has from a security update the
# target's archive may not have, and dpkg insists that both architectures
# carry the same version.
#
# Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so
# gtest_discover_tests and `ctest -L unit` work as in a native build.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${FXSIPD_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${FXSIPD_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${FXSIPD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FXSIPD_CROSS_TRIPLET}-g++)

if(NOT FXSIPD_CROSS_SYSROOT)
  set(FXSIPD_CROSS_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build-cross/${FXSIPD_CROSS_ARCH}-sysroot)
endif()
get_filename_component(FXSIPD_CROSS_SYSROOT ${FXSIPD_CROSS_SYSROOT} ABSOLUTE)
set(FXSIPD_CROSS_SYSROOT ${FXSIPD_CROSS_SYSROOT} CACHE PATH
    "Unpacked Debian packages of the target's libraries")
# try_compile projects read this file again: they get the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FXSIPD_CROSS_SYSROOT)

set(fxsipd_cross_libdir ${FXSIPD_CROSS_SYSROOT}/usr/lib/${FXSIPD_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${FXSIPD_CROSS_TRIPLET} ${FXSIPD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only, with their paths moved
# into the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} ${fxsipd_cross_libdir}/pkgconfig:${FXSIPD_CROSS_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${FXSIPD_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# The archives (-l:libosip2.a of the static build) and the libraries'
# own dependencies (libosip2 needs libosipparser2) are found in the sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${fxsipd_cross_libdir} -Wl,-rpath-link,${fxsipd_cross_libdir}")

set(CMAKE_CROSSCOMPILING_EMULATOR ${FXSIPD_CROSS_QEMU} -L /usr/${FXSIPD_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=${fxsipd_cross_libdir})

# The Debian package is built for the target.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FXSIPD_CROSS_ARCH})
