# Compute control: the confined idle bundle host and the hosts' fence, the
# logind sleep observer.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::sandbox_host quelvo::platform::sleep)

# The tests' stand-in for the idle host, and the real host, for the idle-host tests.
add_executable(quelvo_idle_host_probe ${CMAKE_CURRENT_SOURCE_DIR}/fixture/idle_host_probe.cpp)
target_link_libraries(quelvo_idle_host_probe PRIVATE quelvo_warnings)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/core/bundle_host_test.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS IDLE_HOST_PROBE="$<TARGET_FILE:quelvo_idle_host_probe>")
# node-host comes after app: the host's target is named now, resolved at generation.
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/core/bundle_host_test.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS REAL_BUNDLE_HOST="$<TARGET_FILE:quelvo-bundle-host>")
cmake_language(DEFER CALL add_dependencies quelvo_app_tests quelvo_idle_host_probe quelvo-bundle-host)
