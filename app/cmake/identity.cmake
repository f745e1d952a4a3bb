# Identity and trust: the envelope verifier and replay log, the credential
# store, and the records the identity commands answer.
target_link_libraries(quelvo_app_lib PUBLIC
  quelvo::signed_payload
  quelvo::platform::keystore
  quelvo::records)

# The device identity with no Secret Service at all: the store fails and no
# identity is minted. (The same binary's other tests use the real service
# under scripts/headless.)
add_test(NAME identity_without_secret_service
  COMMAND quelvo_app_tests --gtest_filter=DeviceIdentityWithoutSecretService.*)
set_tests_properties(identity_without_secret_service PROPERTIES
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quelvo-no-bus;QUELVO_EXPECT_NO_BUS=1"
  TIMEOUT 60)
