# The shell area: the webview shell layer, and the embedded front end, made at
# build time from a front-end build folder. Until the web interface lands this
# is a small fixture; pass -DQUELVO_FRONTEND_DIST=<folder> to embed another.
set(QUELVO_FRONTEND_DIST "${CMAKE_CURRENT_SOURCE_DIR}/src/context/fixture-ui"
    CACHE PATH "Front-end build folder embedded into quelvo-app-ui")
file(GLOB_RECURSE _frontend_files CONFIGURE_DEPENDS "${QUELVO_FRONTEND_DIST}/*")
set(_assets_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${_assets_dir}/embedded_assets.cpp ${_assets_dir}/embedded_assets.blob
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_assets_dir}
  COMMAND quelvo_asset_pack ${QUELVO_FRONTEND_DIST} ${_assets_dir}/embedded_assets.cpp
          ${_assets_dir}/embedded_assets.blob quelvo_embedded_assets
  DEPENDS quelvo_asset_pack ${_frontend_files}
  COMMENT "Embedding the front end from ${QUELVO_FRONTEND_DIST}"
  VERBATIM)
target_sources(quelvo_app_lib PRIVATE ${_assets_dir}/embedded_assets.cpp)
target_link_libraries(quelvo_app_lib PUBLIC quelvo::platform::shell)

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
foreach(_setting QUELVO_SERVICE_DOMAIN_PRIMARY QUELVO_SERVICE_DOMAIN_SECONDARY QUELVO_RELEASES_HOST
                 QUELVO_UPDATER_PUBLIC_KEY QUELVO_CRASH_COLLECTOR_HOST QUELVO_CRASH_PROJECT_KEY)
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/context/config.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS ${_setting}="${${_setting}}")
endforeach()
