# The RTMP handshake probe against real servers on loopback (nginx-rtmp, nginx serving
# HTTP, a listener that never answers, a closed port).
add_executable(rtmp_handshake_tests ${CMAKE_CURRENT_LIST_DIR}/rtmp_handshake_test.cpp)
target_link_libraries(rtmp_handshake_tests PRIVATE quorvel_test_support
  GTest::gtest_main quorvel_warnings)
gtest_discover_tests(rtmp_handshake_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS media TIMEOUT 120)
