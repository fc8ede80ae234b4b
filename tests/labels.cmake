# CTest labels by what a test needs, read by CTest after the discovered
# tests: `unit` needs nothing beyond the test's own process and the
# stand-ins built here, and runs in seconds (`ctest -L unit`); `wire` talks
# to a real peer or a real daemon on the loopback (SIPp, dnsmasq, fxsipd);
# `kamailio` needs Kamailio (those tests are `wire` too). `baresip` is kept
# for the tests that will call through baresip. `valgrind` runs the daemon
# under memcheck (tests/CMakeLists.txt adds it in the plain build only).
set(fxsipd_kamailio_tests "^sip\\.kamailio\\." "^integration\\.registration\\."
    "^integration\\.loss\\.registration_")
set(fxsipd_wire_tests "^integration\\." "^net\\.transport_sipp\\." "^net\\.resolver_dnsmasq_test\\."
    "^sip\\.sipp_registrar\\.")

get_cmake_property(fxsipd_variables VARIABLES)
foreach(fxsipd_list IN LISTS fxsipd_variables)
  if(NOT fxsipd_list MATCHES "^(unit_[a-z]+|integration)_TESTS$")
    continue()
  endif()
  foreach(fxsipd_test IN LISTS ${fxsipd_list})
    set(fxsipd_labels unit)
    foreach(fxsipd_pattern IN LISTS fxsipd_wire_tests)
      if(fxsipd_test MATCHES "${fxsipd_pattern}")
        set(fxsipd_labels wire)
      endif()
    endforeach()
    foreach(fxsipd_pattern IN LISTS fxsipd_kamailio_tests)
      if(fxsipd_test MATCHES "${fxsipd_pattern}")
        set(fxsipd_labels wire kamailio)
      endif()
    endforeach()
    set_tests_properties("${fxsipd_test}" PROPERTIES LABELS "${fxsipd_labels}")
  endforeach()
endforeach()
