# Sign-in and sessions in the real program: the fixture program under
# scripts/headless, with the auth manager's stand-in, across a restart.
if(TARGET quelvo-app-fixture)
  add_executable(quelvo_auth_manager_standin ${CMAKE_CURRENT_SOURCE_DIR}/auth_manager_standin.cpp)
  target_link_libraries(quelvo_auth_manager_standin PRIVATE quelvo_testing quelvo_warnings)
  add_test(NAME app_identity_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_identity_test.sh
                   $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo_auth_manager_standin>)
  set_tests_properties(app_identity_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
