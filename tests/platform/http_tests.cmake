# The HTTP client against the dashboard double over loopback (HTTP and HTTPS).
add_executable(http_tests ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp)
target_link_libraries(http_tests PRIVATE quorvel_platform quorvel_dashboard_double
                      quorvel_test_support GTest::gtest_main quorvel_warnings)
gtest_discover_tests(http_tests DISCOVERY_TIMEOUT 30)
