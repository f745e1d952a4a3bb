# The updater: minisign verification of artifacts (BLAKE2b-512 for the
# prehashed form comes from libsodium), zip artifacts unpacked with libzip.
pkg_check_modules(UPDATER_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(quelvo_app_lib PRIVATE PkgConfig::SODIUM PkgConfig::UPDATER_LIBZIP)
target_link_libraries(quelvo_app_lib PUBLIC quelvo::platform::process)

# The program the tests' update artifacts carry: it reports, through the
# application's own instance guard, whether it holds the lock as the first instance.
add_executable(quelvo-update-probe ${CMAKE_CURRENT_SOURCE_DIR}/fixture/update_probe.cpp)
target_link_libraries(quelvo-update-probe PRIVATE quelvo_app_lib quelvo_warnings)
