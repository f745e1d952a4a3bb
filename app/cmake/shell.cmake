# The shell area: the webview shell layer, and the embedded front end, made at
# build time. The library holds no asset table: each program embeds its own
# (quelvo-app-ui the web interface, the test programs the fixture page).
target_link_libraries(quelvo_app_lib PUBLIC quelvo::platform::shell)

set(QUELVO_FIXTURE_UI "${CMAKE_CURRENT_SOURCE_DIR}/src/context/fixture-ui" CACHE INTERNAL "")

# Packs `dist` into `target` as the function SYMBOL (quelvo_embedded_assets by
# default). DEPENDS names files that a rule of the app folder makes (the web
# interface's stamp).
function(quelvo_embed_frontend target dist)
  cmake_parse_arguments(EMB "" "SYMBOL" "DEPENDS" ${ARGN})
  if(NOT EMB_SYMBOL)
    set(EMB_SYMBOL quelvo_embedded_assets)
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}-${EMB_SYMBOL})
  if(EMB_DEPENDS)
    set(_deps ${EMB_DEPENDS})
  else()
    file(GLOB_RECURSE _deps CONFIGURE_DEPENDS "${dist}/*")
  endif()
  add_custom_command(
    OUTPUT ${_dir}/embedded_assets.cpp ${_dir}/embedded_assets.blob
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND quelvo_asset_pack ${dist} ${_dir}/embedded_assets.cpp ${_dir}/embedded_assets.blob ${EMB_SYMBOL}
    DEPENDS quelvo_asset_pack ${_deps}
    COMMENT "Embedding the front end from ${dist} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_dir}/embedded_assets.cpp)
endfunction()

# The web interface, built from web-ui/ with its locked packages.
find_program(QUELVO_NPM npm)
find_program(QUELVO_NPX npx)
find_program(QUELVO_NODE node)
if(NOT QUELVO_NPM OR NOT QUELVO_NPX OR NOT QUELVO_NODE)
  message(FATAL_ERROR "quelvo-app-ui embeds the web interface, which is built with Node.js and npm: "
                      "neither was found on PATH (scripts/setup installs both)")
endif()
set(_web_src ${CMAKE_SOURCE_DIR}/web-ui)
file(GLOB_RECURSE _web_inputs CONFIGURE_DEPENDS ${_web_src}/src/* ${_web_src}/static/*)
list(APPEND _web_inputs ${_web_src}/package.json ${_web_src}/package-lock.json ${_web_src}/svelte.config.js
     ${_web_src}/vite.config.ts ${_web_src}/tsconfig.json)
string(MD5 _web_tag "${CMAKE_BINARY_DIR}")
set(QUELVO_WEB_UI_DIST ${CMAKE_CURRENT_BINARY_DIR}/web-ui CACHE INTERNAL "")
set(_web_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-ui.stamp)
add_custom_command(
  OUTPUT ${_web_stamp}
  COMMAND ${CMAKE_COMMAND} -DNPM=${QUELVO_NPM} -DNPX=${QUELVO_NPX} -DSRC=${_web_src} -DOUT=${QUELVO_WEB_UI_DIST}
          -DKIT=${_web_src}/.svelte-kit/build-${_web_tag} -DSTAMP=${_web_stamp}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
  DEPENDS ${_web_inputs} ${CMAKE_SOURCE_DIR}/cmake/build_web_ui.cmake
  COMMENT "Building the web interface"
  USES_TERMINAL
  VERBATIM)
set(QUELVO_WEB_UI_STAMP ${_web_stamp})

# The source revision the banner and crash reports name.
execute_process(COMMAND git -C ${CMAKE_CURRENT_SOURCE_DIR} rev-parse HEAD
                OUTPUT_VARIABLE _quelvo_commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _quelvo_commit_rc ERROR_QUIET)
if(_quelvo_commit_rc EQUAL 0 AND _quelvo_commit MATCHES "^[0-9a-f]+$")
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/context/config.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS QUELVO_BUILD_COMMIT="${_quelvo_commit}")
endif()


# Settings the configuration leaves to the implementer, fixed at build time.
set(QUELVO_SERVICE_DOMAIN_PRIMARY "quelvo.example" CACHE STRING "Service domain of the API, auth manager, jobs server and task broker")
set(QUELVO_SERVICE_DOMAIN_SECONDARY "quelvo.example" CACHE STRING "Service domain of the deployment backend, sign-in and crash collector")
set(QUELVO_RELEASES_HOST "releases.quelvo-cdn.example" CACHE STRING "Host of the update endpoint")
set(QUELVO_UPDATER_PUBLIC_KEY "" CACHE STRING "Minisign public key (base64) that update artifacts must verify against")
set(QUELVO_CRASH_COLLECTOR_HOST "reports.quelvo.example" CACHE STRING "Host of the crash-report collector")
set(QUELVO_CRASH_PROJECT_KEY "c3a7f1e09d2b4c58a6e1f0d7b9c2e4a1" CACHE STRING "Project key of the crash-report collector")
set(QUELVO_STORAGE_GATEWAY "https://storage.quelvo-cdn.example" CACHE STRING "Origin of the storage gateway (https)")
set(QUELVO_TASK_BROKER_URL "https://taskbroker.${QUELVO_SERVICE_DOMAIN_PRIMARY}" CACHE STRING "Default base address of the task broker (https)")
set(QUELVO_DEPLOYMENT_BACKEND "https://deploy.quelvo.example" CACHE STRING "Built-in address of the deployment backend")
set(QUELVO_AUTH_MANAGER "https://auth.quelvo.example" CACHE STRING "Built-in base of the auth manager (https, no path)")
set(QUELVO_API_SERVICE "https://api.${QUELVO_SERVICE_DOMAIN_PRIMARY}" CACHE STRING "Built-in base of the API service (https, no trailing slash)")
set(QUELVO_COMPUTE_URL "" CACHE STRING "Address (https) of the desktop compute page; empty: open_webview_desktop answers an error")
if(QUELVO_COMPUTE_URL AND NOT QUELVO_COMPUTE_URL MATCHES "^https://")
  message(FATAL_ERROR "QUELVO_COMPUTE_URL must be an https address: ${QUELVO_COMPUTE_URL}")
endif()
foreach(_setting QUELVO_SERVICE_DOMAIN_PRIMARY QUELVO_SERVICE_DOMAIN_SECONDARY QUELVO_RELEASES_HOST
                 QUELVO_UPDATER_PUBLIC_KEY QUELVO_CRASH_COLLECTOR_HOST QUELVO_CRASH_PROJECT_KEY
                 QUELVO_STORAGE_GATEWAY QUELVO_TASK_BROKER_URL QUELVO_DEPLOYMENT_BACKEND QUELVO_AUTH_MANAGER
                 QUELVO_API_SERVICE QUELVO_COMPUTE_URL)
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/context/config.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS ${_setting}="${${_setting}}")
endforeach()

# The tray's icon, icons/32x32.png in the resource folder beside the programs,
# made at build time from the mark the window draws in code.
pkg_check_modules(ICON_PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(quelvo_icon_png ${CMAKE_CURRENT_SOURCE_DIR}/tools/icon_png.cpp)
target_link_libraries(quelvo_icon_png PRIVATE quelvo_app_lib PkgConfig::ICON_PNG quelvo_warnings)
set(QUELVO_TRAY_ICON ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/icons/32x32.png)
add_custom_command(
  OUTPUT ${QUELVO_TRAY_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/icons
  COMMAND quelvo_icon_png ${QUELVO_TRAY_ICON}
  DEPENDS quelvo_icon_png
  COMMENT "Drawing the tray icon"
  VERBATIM)
add_custom_target(quelvo_tray_icon ALL DEPENDS ${QUELVO_TRAY_ICON})
# The programs are defined after the areas: named now, resolved at the end.
cmake_language(DEFER CALL add_dependencies quelvo-app-ui quelvo_tray_icon)
cmake_language(DEFER CALL add_dependencies quelvo-app-fixture quelvo_tray_icon)
install(FILES ${QUELVO_TRAY_ICON} DESTINATION share/com.quelvo.app/icons)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/context/icon_test.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS QUELVO_TRAY_ICON_FILE="${QUELVO_TRAY_ICON}")
cmake_language(DEFER CALL target_link_libraries quelvo_app_tests PRIVATE PkgConfig::ICON_PNG)
cmake_language(DEFER CALL add_dependencies quelvo_app_tests quelvo_tray_icon)
