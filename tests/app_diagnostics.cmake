# The diagnostics snapshot in the running application, a staged bundle
# running in a real bundle host, against a golden record.
# (The stager is made by scheduling.cmake, included after this file, on the same condition.)
if(TARGET quelvo-app-fixture AND TARGET quelvo-bundle-host AND TARGET quelvo_testing AND TARGET quelvo_asset_sync)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_diagnostics_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-bundle-host>
               $<TARGET_FILE:quelvo_stage_fixture_bundle>)
  add_test(NAME app_diagnostics_integration COMMAND ${_command})
  set_tests_properties(app_diagnostics_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_diagnostics_integration TIMEOUT 240 COMMAND ${_command})
endif()
