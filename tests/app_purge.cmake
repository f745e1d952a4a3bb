# The account purge in the running application, with a transfer held by the
# storage-gateway stand-in and the replay log open.
if(TARGET quelvo-app-fixture)
  add_executable(quelvo_app_purge_test ${CMAKE_CURRENT_SOURCE_DIR}/app_purge_test.cpp)
  target_link_libraries(quelvo_app_purge_test PRIVATE quelvo::testing quelvo::store_holder quelvo::platform::process
                        quelvo_base GTest::gtest quelvo_warnings)
  add_dependencies(quelvo_app_purge_test quelvo-app-fixture)
  add_test(NAME app_purge_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless $<TARGET_FILE:quelvo_app_purge_test>
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_purge_integration PROPERTIES TIMEOUT 240 RESOURCE_LOCK quelvo_main_window)
endif()
