# The walk over macOS's TCP connection list (platform layer only; plain code, so it runs here).
add_executable(tcp_pcblist_tests ${CMAKE_CURRENT_LIST_DIR}/tcp_pcblist_test.cpp)
target_link_libraries(tcp_pcblist_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
gtest_discover_tests(tcp_pcblist_tests DISCOVERY_TIMEOUT 30)
