# The device: its readings (power, network type, link cost), the device
# profile and its GPU choice.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::platform::power quelvo::platform::netinfo)
target_link_libraries(quelvo_app_lib PUBLIC quelvo::device_profile quelvo::device_profile_plugin)
