# quelvo-app-ui started for real under Xvfb and a private session bus: the
# page, the bridge, the policy, events, close-to-hide, the second launch and a
# screenshot.
if(TARGET quelvo-app-ui AND TARGET quelvo_shell_xtool)
  add_test(NAME app_shell_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_shell_test.sh
                   $<TARGET_FILE:quelvo-app-ui> $<TARGET_FILE:quelvo_shell_xtool>)
  set_tests_properties(app_shell_integration PROPERTIES TIMEOUT 180)
endif()
