# The model commands in the real window: the fixture program downloads a tiny
# model from the model-hub stand-in, a restart hands it to a bundle's session,
# then the inference sidecar loads it from the models folder and generates.
if(TARGET quelvo-app-fixture AND TARGET quelvo-llm-sidecar AND TARGET quelvo_llm_sidecar_fixtures
   AND TARGET quelvo-bundle-host AND TARGET quelvo_asset_sync)
  add_executable(quelvo_app_models_test ${CMAKE_CURRENT_SOURCE_DIR}/app_models_test.cpp)
  target_link_libraries(quelvo_app_models_test PRIVATE quelvo::testing quelvo_base quelvo::llm_bridge
                        quelvo::platform::process quelvo::asset_sync GTest::gmock GTest::gtest_main quelvo_warnings)
  add_dependencies(quelvo_app_models_test quelvo-app-fixture quelvo-llm-sidecar quelvo_llm_sidecar_fixtures
                   quelvo-bundle-host)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless $<TARGET_FILE:quelvo_app_models_test>
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-llm-sidecar>
               ${CMAKE_BINARY_DIR}/llm-sidecar/fixtures/llama.gguf $<TARGET_FILE:quelvo-bundle-host>)
  add_test(NAME app_models_integration COMMAND ${_command})
  set_tests_properties(app_models_integration PROPERTIES TIMEOUT 240 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_models_integration TIMEOUT 300 COMMAND ${_command})
endif()
