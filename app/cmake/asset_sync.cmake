# Bundle delivery: the manifest store, the installer and the bundle sources.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::asset_sync)
