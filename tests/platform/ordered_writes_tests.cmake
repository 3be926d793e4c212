# The Keychain's write order, as a portable class with a store whose writes wait on the test.
add_executable(ordered_writes_tests ${CMAKE_CURRENT_LIST_DIR}/ordered_writes_test.cpp)
target_link_libraries(ordered_writes_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
gtest_discover_tests(ordered_writes_tests DISCOVERY_TIMEOUT 30)
