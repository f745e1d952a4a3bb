# The updater: minisign verification of artifacts (BLAKE2b-512 for the
# prehashed form comes from libsodium), zip artifacts unpacked with libzip.
pkg_check_modules(UPDATER_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(quelvo_app_lib PRIVATE PkgConfig::SODIUM PkgConfig::UPDATER_LIBZIP)
target_link_libraries(quelvo_app_lib PUBLIC quelvo::platform::process)

# The program the tests' update artifacts carry: it reports, through the
# application's own instance guard, whether it holds the lock as the first instance.
add_executable(quelvo-update-probe ${CMAKE_CURRENT_SOURCE_DIR}/fixture/update_probe.cpp)
target_link_libraries(quelvo-update-probe PRIVATE quelvo_app_lib quelvo_warnings)

# The largest update artifact a download takes (2 GiB: far above any release).
set(QUELVO_UPDATER_MAX_DOWNLOAD_BYTES 2147483648 CACHE STRING "Largest update artifact the updater downloads, in bytes")
if(NOT QUELVO_UPDATER_MAX_DOWNLOAD_BYTES MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUELVO_UPDATER_MAX_DOWNLOAD_BYTES must be a positive number of bytes")
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/plugin.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS QUELVO_UPDATER_MAX_DOWNLOAD_BYTES=${QUELVO_UPDATER_MAX_DOWNLOAD_BYTES}ULL)
