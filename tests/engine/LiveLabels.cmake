# Included by ctest after the discovered tests of engine_test (whose names
# are in engine_test_TESTS): labels the live stress test.
foreach(live_test IN LISTS engine_test_TESTS)
  if(live_test MATCHES "LiveStressTest\\.")
    set_tests_properties("${live_test}" PROPERTIES LABELS live TIMEOUT 180)
  endif()
endforeach()
