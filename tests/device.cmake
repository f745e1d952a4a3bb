# The device description in the real program: the boot snapshot and the
# signed profile through the fixture page.
if(TARGET quelvo-app-fixture)
  add_test(NAME app_device_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_device_test.sh
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_device_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
