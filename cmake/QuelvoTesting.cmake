find_package(GTest REQUIRED)
include(GoogleTest)

# quelvo_add_test(<name> [OWN_MAIN] [TIMEOUT <seconds>] SOURCES <files...> LIBS <targets...>)
# One test executable per folder; ctest sees every TEST() inside it.
# OWN_MAIN: one of the sources holds main() instead of googletest's.
# LABELS real-shell marks tests that drive real windows and child processes:
# scripts/test gives only those a second run after a failure.
# TIMEOUT: each test's, 300 s unless given.
function(quelvo_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest quelvo_warnings)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quelvo_warnings)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# quelvo_add_road_test(<name> TIMEOUT <seconds> COMMAND <command...>)
# <name>_without_user_namespaces: a command of a test that starts confined
# children or the whole node, run again on the road of a machine that
# refuses user namespaces (tests/without_user_namespaces.sh). That road has
# its own display and network namespace, so none of the locks on the shared
# display or the fixed ports apply. Exit code 77: not run (no root, or no
# namespaces to make that road); tests/without_user_namespaces.sh fails
# instead under CI=true, where a skip must not pass for a run. The same
# runner judges every entry on a road, whether made here or by add_test
# (tests/must_run_lib.sh): a GoogleTest program must run a test for each
# pattern of its --gtest_filter, and under CI=true none of them may skip,
# so a filter names only the tests that must run on that road.
function(quelvo_add_road_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME ${name}_without_user_namespaces
           COMMAND ${PROJECT_SOURCE_DIR}/tests/without_user_namespaces.sh ${T_COMMAND})
  set_tests_properties(${name}_without_user_namespaces PROPERTIES
                       TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77 LABELS "real-shell;without-user-namespaces")
endfunction()
