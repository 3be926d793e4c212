# The system's error texts (platform layer only).
add_executable(os_error_tests ${CMAKE_CURRENT_LIST_DIR}/os_error_test.cpp)
target_link_libraries(os_error_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
gtest_discover_tests(os_error_tests DISCOVERY_TIMEOUT 30)
