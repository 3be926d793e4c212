# The dashboard double: a library for the GoogleTest suites and the fake-dashboard
# program for scripts, page tests and the whole-application test.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
add_library(quorvel_dashboard_double STATIC ${CMAKE_CURRENT_LIST_DIR}/dashboard_double.cpp)
target_include_directories(quorvel_dashboard_double PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvel_dashboard_double
  PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
         Threads::Threads quorvel_platform
  PRIVATE quorvel_warnings)
# The demo's instance (fake-dashboard --demo).
add_library(quorvel_demo_instance STATIC ${CMAKE_CURRENT_LIST_DIR}/demo_instance.cpp)
target_link_libraries(quorvel_demo_instance PUBLIC quorvel_dashboard_double PRIVATE quorvel_warnings)
add_executable(fake-dashboard ${CMAKE_CURRENT_LIST_DIR}/fake_dashboard_main.cpp)
target_link_libraries(fake-dashboard PRIVATE quorvel_dashboard_double quorvel_demo_instance quorvel_warnings)

add_executable(dashboard_double_tests ${CMAKE_CURRENT_LIST_DIR}/dashboard_double_test.cpp)
target_compile_definitions(dashboard_double_tests PRIVATE
  FAKE_DASHBOARD_PATH="$<TARGET_FILE:fake-dashboard>")
add_dependencies(dashboard_double_tests fake-dashboard)
target_link_libraries(dashboard_double_tests PRIVATE quorvel_dashboard_double quorvel_test_support
                      GTest::gtest_main quorvel_warnings)
gtest_discover_tests(dashboard_double_tests DISCOVERY_TIMEOUT 30)
