# The operating system's TCP byte counters of a process (the relay meter's source).
if(NOT APPLE)
  add_executable(tcp_counters_tests ${CMAKE_CURRENT_LIST_DIR}/tcp_counters_test.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/proc_stat_test.cpp)
  target_link_libraries(tcp_counters_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
  gtest_discover_tests(tcp_counters_tests DISCOVERY_TIMEOUT 30)
endif()
