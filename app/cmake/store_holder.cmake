# The storage holder inside the application.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::store_holder)
