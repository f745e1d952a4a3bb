find_package(GTest REQUIRED)
include(GoogleTest)

# quelvo_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One test executable per folder; ctest sees every TEST() inside it.
function(quelvo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quelvo_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
