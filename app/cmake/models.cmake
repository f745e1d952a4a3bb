# Models, the model commands, the GPU runtime payload and the desktop
# inference commands.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::model_fetch quelvo::cuda_payload quelvo::signed_payload)

# The payload's manifest lies on the releases host, a setting of the shell
# area (whose fragment may come later in the include order).
function(_quelvo_models_releases_host)
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/cuda_payload.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS QUELVO_RELEASES_HOST="${QUELVO_RELEASES_HOST}")
endfunction()
cmake_language(DEFER CALL _quelvo_models_releases_host)
