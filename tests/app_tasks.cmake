# The task commands in the real window: the fixture program against the
# jobs-server stand-in over TLS, signed in with test bearers, reading
# rendered words with the real recognisers.
if(TARGET quelvo-app-fixture)
  add_executable(quelvo_app_tasks_test ${CMAKE_CURRENT_SOURCE_DIR}/app_tasks_test.cpp)
  target_link_libraries(quelvo_app_tasks_test PRIVATE quelvo::testing quelvo_base GTest::gmock GTest::gtest_main
                        quelvo_warnings)
  add_dependencies(quelvo_app_tasks_test quelvo-app-fixture)
  add_test(NAME app_tasks_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless $<TARGET_FILE:quelvo_app_tasks_test>
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_tasks_integration PROPERTIES TIMEOUT 480 RESOURCE_LOCK quelvo_main_window)
endif()
