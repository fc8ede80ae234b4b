# Installation and the Debian package: the daemon, the stand-in UI and media
# processes, the manual page, a systemd unit and a commented sample of the
# configuration store.
include(GNUInstallDirs)

install(TARGETS fxsipd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool linesim mgsim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/fxsipd.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
configure_file(${CMAKE_SOURCE_DIR}/packaging/fxsipd.service.in
               ${CMAKE_BINARY_DIR}/fxsipd.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/fxsipd.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/syscfg.conf.sample
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME fxsipd)
set(CPACK_PACKAGE_VENDOR "fxsipd developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "SIP signalling daemon for analog telephone (FXS) lines")
set(CPACK_PACKAGE_CONTACT "fxsipd developers <fxsipd@localhost>")
# The package installs below the configured prefix: configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package of the distribution's layout.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# A device takes the programs without their debugging sections.
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only the libraries that dpkg installed; a cross
  # build links those unpacked from the target's packages, so the
  # dependencies are named here, as dpkg-shlibdeps finds them for a native
  # bookworm build. The architecture comes from the toolchain file.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc-ares2 (>= 1.7.0), libc6 (>= 2.36), libgcc-s1 (>= 3.0), libosip2-15 (>= 5.3.0), libstdc++6 (>= 11)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
