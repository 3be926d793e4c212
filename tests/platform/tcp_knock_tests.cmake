# The knock that ends a connection only the peer still holds, against sockets on
# loopback in a private network whose path nftables breaks.
if(NOT APPLE)
  add_executable(tcp_knock_tests ${CMAKE_CURRENT_LIST_DIR}/tcp_knock_test.cpp)
  target_link_libraries(tcp_knock_tests PRIVATE quorvel_test_support GTest::gtest_main quorvel_warnings)
  gtest_discover_tests(tcp_knock_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS media TIMEOUT 60)
endif()
