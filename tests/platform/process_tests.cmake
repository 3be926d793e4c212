# Only the platform layer: these tests must build while the features are in flux.
add_executable(process_tests process_test.cpp)
target_link_libraries(process_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
gtest_discover_tests(process_tests DISCOVERY_TIMEOUT 30)
