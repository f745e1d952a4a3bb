# The host launcher: the node-runner plug-in and the application's script
# commands over it.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::node_runner)

# The packaged example scripts of nodejs_file_script_write, beside the programs.
file(GLOB _node_payloads ${CMAKE_CURRENT_SOURCE_DIR}/node_payloads/*.js)
foreach(_payload ${_node_payloads})
  get_filename_component(_name ${_payload} NAME)
  configure_file(${_payload} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/node_payloads/${_name} COPYONLY)
endforeach()
