# Bundle scheduling in the running application: a bundle staged by hand is
# installed by the drain, started by the sweep, listed and uninstalled.
if(TARGET quelvo-app-fixture AND TARGET quelvo-bundle-host AND TARGET quelvo_testing AND TARGET quelvo_asset_sync)
  add_executable(quelvo_stage_fixture_bundle ${CMAKE_CURRENT_SOURCE_DIR}/stage_fixture_bundle.cpp)
  target_link_libraries(quelvo_stage_fixture_bundle PRIVATE quelvo::testing quelvo::asset_sync quelvo_warnings)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_scheduling_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-bundle-host>
               $<TARGET_FILE:quelvo_stage_fixture_bundle>)
  add_test(NAME app_scheduling_integration COMMAND ${_command})
  set_tests_properties(app_scheduling_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_scheduling_integration TIMEOUT 240 COMMAND ${_command})
endif()
# Start's fallback to a bundle that is not a node-manager, and the Stop that
# ends it, in the running application.
if(TARGET quelvo_stage_fixture_bundle)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_stop_fallback_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-bundle-host>
               $<TARGET_FILE:quelvo_stage_fixture_bundle>)
  add_test(NAME app_stop_fallback_integration COMMAND ${_command})
  set_tests_properties(app_stop_fallback_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_stop_fallback_integration TIMEOUT 240 COMMAND ${_command})
endif()
# A bundle installed after an account purge, kept across a restart.
if(TARGET quelvo_stage_fixture_bundle)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_purge_reinstall_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-bundle-host>
               $<TARGET_FILE:quelvo_stage_fixture_bundle>)
  add_test(NAME app_purge_reinstall_integration COMMAND ${_command})
  set_tests_properties(app_purge_reinstall_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_purge_reinstall_integration TIMEOUT 240 COMMAND ${_command})
endif()
