# Only the platform layer: these tests must build while the features are in flux.
add_executable(process_spawn_then_wait spawn_then_wait.cpp)
target_link_libraries(process_spawn_then_wait PRIVATE quorvel_platform quorvel_warnings)
add_executable(process_closed_streams closed_streams.cpp)
target_link_libraries(process_closed_streams PRIVATE quorvel_platform quorvel_warnings)
add_executable(process_tests process_test.cpp watched_process_test.cpp child_record_test.cpp)
target_link_libraries(process_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
# The header-only /proc helpers of the test support, without the rest of it.
target_include_directories(process_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(process_tests PRIVATE
  SPAWN_THEN_WAIT="$<TARGET_FILE:process_spawn_then_wait>"
  CLOSED_STREAMS="$<TARGET_FILE:process_closed_streams>")
add_dependencies(process_tests process_spawn_then_wait process_closed_streams)
gtest_discover_tests(process_tests DISCOVERY_TIMEOUT 30)
