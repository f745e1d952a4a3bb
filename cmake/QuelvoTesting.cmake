find_package(GTest REQUIRED)
include(GoogleTest)

# quelvo_add_test(<name> [OWN_MAIN] SOURCES <files...> LIBS <targets...>)
# One test executable per folder; ctest sees every TEST() inside it.
# OWN_MAIN: one of the sources holds main() instead of googletest's.
# LABELS real-shell marks tests that drive real windows and child processes:
# scripts/test gives only those a second run after a failure.
function(quelvo_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest quelvo_warnings)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quelvo_warnings)
  endif()
  set(_props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
