# Compute control: the confined idle bundle host and the hosts' fence, the
# logind sleep observer.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::sandbox_host quelvo::platform::sleep)

# A libnode outside /usr (unpacked by the set-up) is granted to confined hosts
# for reading: they load it from there.
if(LIBNODE_LIBRARY)
  get_filename_component(_host_libnode_dir "${LIBNODE_LIBRARY}" REALPATH)
  get_filename_component(_host_libnode_dir "${_host_libnode_dir}" DIRECTORY)
  if(NOT _host_libnode_dir MATCHES "^/usr(/|$)")
    set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/context/config.cpp APPEND PROPERTY
                 COMPILE_DEFINITIONS QUELVO_HOST_LIBNODE_DIR="${_host_libnode_dir}")
  endif()
endif()
