# The application against the local network of stand-ins
# (quelvo-local-network): the web interface built with every service address
# at the network's page origin, the policy letting the page reach it, and the
# native side's addresses, certificate and pinned keys taken at run time from
# the network's line (--network). The shipped program sets none of these.
set(QUELVO_LOCAL_PAGE_PORT 47623 CACHE STRING "Loopback port of the local network's page origin (one local run at a time)")

# Made once this folder is read: the shipped interface's build and the
# embedding come with shell.cmake, which is read after this file.
function(_quelvo_local_app)
  set(_local_origin "http://127.0.0.1:${QUELVO_LOCAL_PAGE_PORT}")
  set(_local_dist ${CMAKE_CURRENT_BINARY_DIR}/web-ui-local)
  set(_local_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-ui-local.stamp)
  string(MD5 _local_tag "${CMAKE_BINARY_DIR}-local")
  set(_local_values
      "PUBLIC_AUTH_SSO_URL=${_local_origin}" "PUBLIC_API_URL=${_local_origin}" "PUBLIC_AUTH_MANAGER_URL=${_local_origin}"
      "PUBLIC_DEPLOYMENT_BACKEND_URL=${_local_origin}" "PUBLIC_ACTIVITY_MONITOR_URL=${_local_origin}"
      "PUBLIC_TASK_BROKER_URL=${_local_origin}" "PUBLIC_WEB_APP_URL=${_local_origin}")
  string(REPLACE ";" "|" _local_values_arg "${_local_values}")
  # After the shipped interface's build: both use the same node_modules.
  add_custom_command(
    OUTPUT ${_local_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${QUELVO_NPM} -DNPX=${QUELVO_NPX} -DSRC=${CMAKE_SOURCE_DIR}/web-ui -DOUT=${_local_dist}
            -DKIT=${CMAKE_SOURCE_DIR}/web-ui/.svelte-kit/build-${_local_tag} -DSTAMP=${_local_stamp}
            "-DPUBLIC_VALUES=${_local_values_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
    DEPENDS ${QUELVO_WEB_UI_STAMP} ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
    COMMENT "Building the web interface for the local network"
    USES_TERMINAL
    VERBATIM)

  # Its own compile of the configuration with the page origin in connect-src
  # (the linker then takes it in place of the library's).
  add_executable(quelvo-app-local local/main.cpp src/context/config.cpp)
  target_link_libraries(quelvo-app-local PRIVATE quelvo_app_lib quelvo_warnings)
  target_compile_definitions(quelvo-app-local PRIVATE QUELVO_EXTRA_CONNECT_SOURCE="${_local_origin}")
  quelvo_embed_frontend(quelvo-app-local ${_local_dist} SYMBOL quelvo_interface_assets DEPENDS ${_local_stamp})
endfunction()
cmake_language(DEFER CALL _quelvo_local_app)
