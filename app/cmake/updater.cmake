# The updater: minisign verification of artifacts (BLAKE2b-512 for the
# prehashed form comes from libsodium).
target_link_libraries(quelvo_app_lib PRIVATE PkgConfig::SODIUM)
