# The stop source, its callbacks and the joining thread that stand in for <stop_token>.
add_executable(stop_tests ${CMAKE_CURRENT_LIST_DIR}/stop_test.cpp)
target_link_libraries(stop_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
gtest_discover_tests(stop_tests DISCOVERY_TIMEOUT 30)
