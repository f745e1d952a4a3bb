# Bundle delivery: the manifest store, the installer and the bundle sources.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::asset_sync)
# The real host for bundle scheduling's tests with real hosts.
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/asset_sync/host_test.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS REAL_BUNDLE_HOST="$<TARGET_FILE:quelvo-bundle-host>")
