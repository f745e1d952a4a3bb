# Bundle delivery against the real bundle host: what the installer lays out
# is what quelvo-bundle-host verifies and runs.
if(QUELVO_WITH_LIBNODE AND TARGET quelvo-bundle-host)
  quelvo_add_test(quelvo_asset_sync_host_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asset_sync_host_test.cpp
    LIBS quelvo::asset_sync quelvo::testing quelvo::platform::process
    LABELS real-shell)
  target_include_directories(quelvo_asset_sync_host_tests PRIVATE ${PROJECT_SOURCE_DIR}/node-host/tests)
  target_compile_definitions(quelvo_asset_sync_host_tests PRIVATE
    BUNDLE_HOST_EXE="$<TARGET_FILE:quelvo-bundle-host>")
  add_dependencies(quelvo_asset_sync_host_tests quelvo-bundle-host)
endif()
