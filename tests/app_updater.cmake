# The updater in the running application: the fixture program installed in a
# temporary install root checks the releases-host stand-in, verifies a
# minisign-signed artifact, installs it and replaces itself with the program
# the artifact carries.
if(TARGET quelvo-app-fixture AND TARGET quelvo-update-probe)
  add_executable(quelvo_app_updater_test ${CMAKE_CURRENT_SOURCE_DIR}/app_updater_test.cpp)
  target_link_libraries(quelvo_app_updater_test PRIVATE quelvo::testing quelvo::platform::process quelvo_base
                        GTest::gtest quelvo_warnings)
  add_dependencies(quelvo_app_updater_test quelvo-app-fixture quelvo-update-probe)
  add_test(NAME app_updater_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless $<TARGET_FILE:quelvo_app_updater_test>
                   $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-update-probe>
                   ${CMAKE_CURRENT_BINARY_DIR}/app-updater-runs)
  set_tests_properties(app_updater_integration PROPERTIES TIMEOUT 240 RESOURCE_LOCK quelvo_main_window)
endif()
