# Only the platform layer: these tests must build while the features are in flux.
add_executable(process_spawn_then_wait spawn_then_wait.cpp)
target_link_libraries(process_spawn_then_wait PRIVATE quorvel_platform quorvel_warnings)
add_executable(process_tests process_test.cpp)
target_link_libraries(process_tests PRIVATE quorvel_platform GTest::gtest_main quorvel_warnings)
target_compile_definitions(process_tests PRIVATE
  SPAWN_THEN_WAIT="$<TARGET_FILE:process_spawn_then_wait>")
add_dependencies(process_tests process_spawn_then_wait)
gtest_discover_tests(process_tests DISCOVERY_TIMEOUT 30)
