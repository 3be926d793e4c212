# The UTF-8 text helpers: one table for decoding, trimming, blank and lossy text.
add_executable(text_tests ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp)
target_link_libraries(text_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
gtest_discover_tests(text_tests DISCOVERY_TIMEOUT 30)
