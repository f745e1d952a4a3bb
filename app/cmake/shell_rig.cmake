# The real-shell rig: the application with the web interface, built so that
# every service address of the interface is one loopback origin and the
# shell's policy lets the page reach it. The shipped program sets neither.
set(QUELVO_RIG_PORT 47613 CACHE STRING "Loopback port of the rig's service stand-ins (one rig test at a time)")
set(_rig_origin "http://127.0.0.1:${QUELVO_RIG_PORT}")
set(_rig_dist ${CMAKE_CURRENT_BINARY_DIR}/web-ui-rig)
set(_rig_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-ui-rig.stamp)
string(MD5 _rig_tag "${CMAKE_BINARY_DIR}-rig")
set(_rig_values
    "PUBLIC_AUTH_SSO_URL=${_rig_origin}" "PUBLIC_API_URL=${_rig_origin}" "PUBLIC_AUTH_MANAGER_URL=${_rig_origin}"
    "PUBLIC_DEPLOYMENT_BACKEND_URL=${_rig_origin}" "PUBLIC_ACTIVITY_MONITOR_URL=${_rig_origin}"
    "PUBLIC_TASK_BROKER_URL=${_rig_origin}" "PUBLIC_WEB_APP_URL=https://app.quelvo.example")
string(REPLACE ";" "|" _rig_values_arg "${_rig_values}")
# After the shipped interface's build: both use the same node_modules.
add_custom_command(
  OUTPUT ${_rig_stamp}
  COMMAND ${CMAKE_COMMAND} -DNPM=${QUELVO_NPM} -DNPX=${QUELVO_NPX} -DSRC=${CMAKE_SOURCE_DIR}/web-ui -DOUT=${_rig_dist}
          -DKIT=${CMAKE_SOURCE_DIR}/web-ui/.svelte-kit/build-${_rig_tag} -DSTAMP=${_rig_stamp}
          "-DPUBLIC_VALUES=${_rig_values_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
  DEPENDS ${QUELVO_WEB_UI_STAMP} ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
  COMMENT "Building the web interface for the real-shell rig"
  USES_TERMINAL
  VERBATIM)

# The program: the fixture's options, the rig's interface, and its own
# compile of the configuration with the stand-ins' origin in connect-src
# (the linker then takes it in place of the library's).
add_executable(quelvo-app-rig rig/main.cpp src/context/config.cpp)
target_link_libraries(quelvo-app-rig PRIVATE quelvo_app_lib quelvo_warnings)
target_compile_definitions(quelvo-app-rig PRIVATE QUELVO_EXTRA_CONNECT_SOURCE="${_rig_origin}")
quelvo_embed_frontend(quelvo-app-rig ${_rig_dist} SYMBOL quelvo_interface_assets DEPENDS ${_rig_stamp})
set(QUELVO_RIG_ORIGIN ${_rig_origin} CACHE INTERNAL "")
