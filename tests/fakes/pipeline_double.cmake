# The pipeline status service double: a library for GoogleTest and the `fake-pipeline`
# executable for page and whole-application tests.
if(NOT TARGET PkgConfig::PIPELINE_HTTPLIB)
  pkg_check_modules(PIPELINE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

add_library(quorvel_pipeline_double STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_double.cpp)
target_include_directories(quorvel_pipeline_double PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvel_pipeline_double
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE PkgConfig::PIPELINE_HTTPLIB quorvel_warnings)
target_compile_features(quorvel_pipeline_double PUBLIC cxx_std_23)

# The demo's live session (fake-pipeline --demo).
add_library(quorvel_demo_session STATIC ${CMAKE_CURRENT_LIST_DIR}/demo_session.cpp)
target_include_directories(quorvel_demo_session PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvel_demo_session PUBLIC nlohmann_json::nlohmann_json PRIVATE quorvel_warnings)
target_compile_features(quorvel_demo_session PUBLIC cxx_std_23)

add_executable(fake-pipeline ${CMAKE_CURRENT_LIST_DIR}/pipeline_double_main.cpp)
target_link_libraries(fake-pipeline PRIVATE quorvel_pipeline_double quorvel_demo_session quorvel_platform
                      quorvel_warnings)

add_executable(pipeline_double_tests ${CMAKE_CURRENT_LIST_DIR}/pipeline_double_test.cpp)
target_compile_definitions(pipeline_double_tests PRIVATE
  FAKE_PIPELINE="$<TARGET_FILE:fake-pipeline>"
  PIPELINE_SESSION="${CMAKE_CURRENT_LIST_DIR}/pipeline_double_session.json")
target_link_libraries(pipeline_double_tests PRIVATE
  quorvel_pipeline_double quorvel_platform PkgConfig::PIPELINE_HTTPLIB GTest::gtest_main quorvel_warnings)
add_dependencies(pipeline_double_tests fake-pipeline)
gtest_discover_tests(pipeline_double_tests DISCOVERY_TIMEOUT 30)
