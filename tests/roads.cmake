# What the road runners count as a run: a skip or a filter that selects
# nothing must not pass for a run under CI.
add_test(NAME road_runners_must_run COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/must_run_test.sh)
set_tests_properties(road_runners_must_run PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
