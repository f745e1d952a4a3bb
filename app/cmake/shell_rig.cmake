# The application with the web interface built so that every service address
# of the interface is one loopback origin and the shell's policy lets the page
# reach it: the real-shell rig (below) and the local network's build
# (local.cmake). The shipped program sets neither.
#   quelvo_app_for_origin(<target> <main source> <origin> <web app url> <label>)
function(quelvo_app_for_origin target main origin web_app label)
  set(_dist ${CMAKE_CURRENT_BINARY_DIR}/web-ui-${label})
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-ui-${label}.stamp)
  string(MD5 _tag "${CMAKE_BINARY_DIR}-${label}")
  set(_values
      "PUBLIC_AUTH_SSO_URL=${origin}" "PUBLIC_API_URL=${origin}" "PUBLIC_AUTH_MANAGER_URL=${origin}"
      "PUBLIC_DEPLOYMENT_BACKEND_URL=${origin}" "PUBLIC_ACTIVITY_MONITOR_URL=${origin}"
      "PUBLIC_TASK_BROKER_URL=${origin}" "PUBLIC_WEB_APP_URL=${web_app}")
  string(REPLACE ";" "|" _values_arg "${_values}")
  # After the shipped interface's build: both use the same node_modules.
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${QUELVO_NPM} -DNPX=${QUELVO_NPX} -DSRC=${CMAKE_SOURCE_DIR}/web-ui -DOUT=${_dist}
            -DKIT=${CMAKE_SOURCE_DIR}/web-ui/.svelte-kit/build-${_tag} -DSTAMP=${_stamp}
            "-DPUBLIC_VALUES=${_values_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
    DEPENDS ${QUELVO_WEB_UI_STAMP} ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
    COMMENT "Building the web interface for ${target}"
    USES_TERMINAL
    VERBATIM)

  # Its own compile of the configuration with the origin in connect-src (the
  # linker then takes it in place of the library's).
  add_executable(${target} ${main} src/context/config.cpp)
  target_link_libraries(${target} PRIVATE quelvo_app_lib quelvo_warnings)
  target_compile_definitions(${target} PRIVATE QUELVO_EXTRA_CONNECT_SOURCE="${origin}")
  quelvo_embed_frontend(${target} ${_dist} SYMBOL quelvo_interface_assets DEPENDS ${_stamp})
endfunction()

# The rig: the fixture's options and its stand-ins on one loopback port.
set(QUELVO_RIG_PORT 47613 CACHE STRING "Loopback port of the rig's service stand-ins (one rig test at a time)")
set(_rig_origin "http://127.0.0.1:${QUELVO_RIG_PORT}")
quelvo_app_for_origin(quelvo-app-rig rig/main.cpp ${_rig_origin} "https://app.quelvo.example" rig)
set(QUELVO_RIG_ORIGIN ${_rig_origin} CACHE INTERNAL "")
