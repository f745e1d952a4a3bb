# The deploy channel end to end: the backend's stand-in as its own program,
# the websocket source and the installer, and the real bundle host.
add_executable(quelvo_deploy_channel_standin ${CMAKE_CURRENT_SOURCE_DIR}/deploy_channel_standin.cpp)
target_link_libraries(quelvo_deploy_channel_standin PRIVATE quelvo_testing quelvo_warnings)
if(TARGET quelvo-bundle-host AND TARGET quelvo::asset_sync)
  quelvo_add_test(quelvo_deploy_channel_e2e_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/deploy_channel_test.cpp
    LIBS quelvo::asset_sync quelvo::platform::process)
  target_compile_definitions(quelvo_deploy_channel_e2e_tests PRIVATE
    DEPLOY_STANDIN_EXE="$<TARGET_FILE:quelvo_deploy_channel_standin>"
    BUNDLE_HOST_EXE="$<TARGET_FILE:quelvo-bundle-host>")
  add_dependencies(quelvo_deploy_channel_e2e_tests quelvo_deploy_channel_standin quelvo-bundle-host)
endif()
