# Models, the model commands, the GPU runtime payload and the desktop
# inference commands.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::model_fetch quelvo::cuda_payload quelvo::signed_payload)
