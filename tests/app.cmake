# The application started for real under Xvfb, a private session bus and a
# fresh keyring: through the fixture program (the page, the bridge, the
# policy, events, the bound commands, close-to-hide, the second launch, the
# exit) and as shipped, with the web interface.
if(TARGET quelvo-app-fixture AND TARGET quelvo_shell_xtool)
  add_test(NAME app_shell_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_shell_test.sh
                   $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo_shell_xtool>)
    # Windows are found by their title on the shared display: one such test at a time.
  set_tests_properties(app_shell_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  # Two users' launches on one machine (needs root to become them).
  add_test(NAME app_handoff_users_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_handoff_users_test.sh
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_handoff_users_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window SKIP_RETURN_CODE 77)
endif()
if(TARGET quelvo-app-ui AND TARGET quelvo-app-fixture)
  add_test(NAME app_interface_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_interface_test.sh
                   $<TARGET_FILE:quelvo-app-ui> $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_interface_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
if(TARGET quelvo-app-fixture AND TARGET quelvo-bundle-host)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_compute_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo-bundle-host>)
  add_test(NAME app_compute_integration COMMAND ${_command})
  set_tests_properties(app_compute_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_compute_integration TIMEOUT 240 COMMAND ${_command})
endif()
if(TARGET quelvo-app-fixture AND TARGET quelvo_sign_fixture_bundle)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_launcher_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo_sign_fixture_bundle>
               $<TARGET_FILE:quelvo_stand_in_host>)
  add_test(NAME app_launcher_integration COMMAND ${_command})
  set_tests_properties(app_launcher_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_launcher_integration TIMEOUT 240 COMMAND ${_command})
endif()
# The web interface in the real shell through the rig program, each in a
# network namespace of its own: its stand-ins hold the rig's one fixed port,
# which another run on this machine (a second suite, a chroot sharing the
# machine's network) could hold too. One such test at a time here.
if(TARGET quelvo-app-rig AND TARGET quelvo_shell_xtool)
  add_test(NAME app_rig_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless
                   bash ${CMAKE_CURRENT_SOURCE_DIR}/app_rig_test.sh
                   $<TARGET_FILE:quelvo-app-rig> $<TARGET_FILE:quelvo_shell_xtool> ${QUELVO_RIG_PORT})
  set_tests_properties(app_rig_integration PROPERTIES TIMEOUT 300 RESOURCE_LOCK "quelvo_main_window;quelvo_rig_port")
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless
               bash ${CMAKE_CURRENT_SOURCE_DIR}/app_rig_compute_test.sh
               $<TARGET_FILE:quelvo-app-rig> $<TARGET_FILE:quelvo_shell_xtool> ${QUELVO_RIG_PORT}
               $<TARGET_FILE:quelvo_stage_fixture_bundle> $<TARGET_FILE:quelvo-bundle-host>)
  add_test(NAME app_rig_compute_integration COMMAND ${_command})
  set_tests_properties(app_rig_compute_integration PROPERTIES TIMEOUT 300 RESOURCE_LOCK "quelvo_main_window;quelvo_rig_port")
  quelvo_add_road_test(app_rig_compute_integration TIMEOUT 360 COMMAND ${_command})
endif()
# The tasks pages in the real shell, against the jobs-server stand-in over TLS.
if(TARGET quelvo-app-rig AND TARGET quelvo_shell_xtool AND TARGET quelvo_testing)
  add_executable(quelvo_jobs_stand_in ${CMAKE_CURRENT_SOURCE_DIR}/jobs_stand_in.cpp)
  target_link_libraries(quelvo_jobs_stand_in PRIVATE quelvo::testing quelvo_base quelvo_warnings)
  add_test(NAME app_rig_tasks_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless
                   bash ${CMAKE_CURRENT_SOURCE_DIR}/app_rig_tasks_test.sh
                   $<TARGET_FILE:quelvo-app-rig> $<TARGET_FILE:quelvo_shell_xtool> ${QUELVO_RIG_PORT}
                   $<TARGET_FILE:quelvo_jobs_stand_in> $<TARGET_FILE:quelvo_stage_fixture_bundle>)
  set_tests_properties(app_rig_tasks_integration PROPERTIES TIMEOUT 300 RESOURCE_LOCK "quelvo_main_window;quelvo_rig_port")
endif()
if(TARGET quelvo-app-fixture)
  add_test(NAME app_lease_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_lease_test.sh
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_lease_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
if(TARGET quelvo-app-fixture AND TARGET quelvo_sign_fixture_bundle AND QUELVO_WITH_LLAMA)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_children_test.sh
               $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo_sign_fixture_bundle>
               $<TARGET_FILE:quelvo-llm-sidecar> $<TARGET_FILE:quelvo-render-host>
               ${CMAKE_BINARY_DIR}/llm-sidecar/fixtures/llama.gguf)
  add_test(NAME app_children_integration COMMAND ${_command})
  set_tests_properties(app_children_integration PROPERTIES TIMEOUT 240 RESOURCE_LOCK quelvo_main_window)
  quelvo_add_road_test(app_children_integration TIMEOUT 300 COMMAND ${_command})
endif()
# In a network namespace of its own: the router's port is picked before the
# program binds it, and no other test's listener may take it in between.
if(TARGET quelvo-app-fixture)
  add_test(NAME app_static_router_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless
                   bash ${CMAKE_CURRENT_SOURCE_DIR}/app_static_router_test.sh
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_static_router_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
if(TARGET quelvo-app-fixture)
  add_test(NAME app_desktop_shell_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_desktop_shell_test.sh
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_desktop_shell_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
# The whole node against the local network of stand-ins, driven through the
# real web interface (the network's page origin holds one fixed port: one such
# run at a time), in a network namespace of its own where the machine allows
# one (its scrape step needs a page beside loopback).
if(TARGET quelvo-app-local AND TARGET quelvo-local-network AND TARGET quelvo_shell_xtool AND QUELVO_WITH_LLAMA)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh
               ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_end_to_end_test.sh
               $<TARGET_FILE:quelvo-local-network> $<TARGET_FILE:quelvo-app-local> $<TARGET_FILE:quelvo_shell_xtool>
               ${QUELVO_LOCAL_PAGE_PORT} ${CMAKE_BINARY_DIR}/llm-sidecar/fixtures/llama.gguf)
  add_test(NAME app_end_to_end COMMAND ${_command})
  set_tests_properties(app_end_to_end PROPERTIES TIMEOUT 600 RESOURCE_LOCK "quelvo_main_window;quelvo_local_page_port")
  quelvo_add_road_test(app_end_to_end TIMEOUT 720 COMMAND ${_command})
endif()
# scripts/demo itself, on this build: paired by its printed command, Start
# node, the main script's work in its output, and nothing left after SIGINT.
if(TARGET quelvo-app-local AND TARGET quelvo-local-network AND TARGET quelvo_shell_xtool AND QUELVO_WITH_LLAMA)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh
               ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_demo_test.sh
               ${CMAKE_BINARY_DIR} $<TARGET_FILE:quelvo_shell_xtool>)
  add_test(NAME app_demo COMMAND ${_command})
  set_tests_properties(app_demo PROPERTIES TIMEOUT 400 RESOURCE_LOCK "quelvo_main_window;quelvo_local_page_port")
  quelvo_add_road_test(app_demo TIMEOUT 480 COMMAND ${_command})
endif()
# The tray as a panel reads it, through a StatusNotifierWatcher stand-in.
if(TARGET quelvo-app-fixture AND TARGET quelvo_shell_xtool)
  add_test(NAME app_tray_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_tray_test.sh
                   $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo_shell_xtool>)
  set_tests_properties(app_tray_integration PROPERTIES TIMEOUT 240 RESOURCE_LOCK quelvo_main_window)
endif()
if(TARGET quelvo-app-fixture)
  add_test(NAME app_autostart_integration
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_autostart_test.sh
                   $<TARGET_FILE:quelvo-app-fixture>)
  set_tests_properties(app_autostart_integration PROPERTIES TIMEOUT 180 RESOURCE_LOCK quelvo_main_window)
endif()
# A full disk, on a small file system of the test's own (a tmpfs in a private
# mount namespace: root only, skipped otherwise): the log keeps telling, the
# window lives, and the settings page's writes and the draft add answer that
# the disk is full.
if(TARGET quelvo-app-fixture AND TARGET quelvo_shell_xtool)
  foreach(_row log window words)
    add_test(NAME app_disk_full_${_row}_integration
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_disk_full_${_row}_test.sh
                     $<TARGET_FILE:quelvo-app-fixture> $<TARGET_FILE:quelvo_shell_xtool>)
    set_tests_properties(app_disk_full_${_row}_integration PROPERTIES TIMEOUT 240 RESOURCE_LOCK quelvo_main_window
                         SKIP_RETURN_CODE 77)
  endforeach()
endif()
# The assembled node on a full disk against the local network of stand-ins
# (root only, skipped otherwise): a deploy's BUNDLE_FAILED names the full
# disk, the model download stops at once and says so, and the page's reloads
# leave the deploy channel live.
if(TARGET quelvo-app-local AND TARGET quelvo-local-network AND QUELVO_WITH_LLAMA)
  set(_command ${CMAKE_CURRENT_SOURCE_DIR}/own_network.sh
               ${CMAKE_CURRENT_SOURCE_DIR}/../scripts/headless bash ${CMAKE_CURRENT_SOURCE_DIR}/app_disk_full_node_test.sh
               $<TARGET_FILE:quelvo-local-network> $<TARGET_FILE:quelvo-app-local> ${QUELVO_LOCAL_PAGE_PORT}
               ${CMAKE_BINARY_DIR}/llm-sidecar/fixtures/llama.gguf)
  add_test(NAME app_disk_full_node_integration COMMAND ${_command})
  set_tests_properties(app_disk_full_node_integration PROPERTIES TIMEOUT 420
                       RESOURCE_LOCK "quelvo_main_window;quelvo_local_page_port" SKIP_RETURN_CODE 77)
  quelvo_add_road_test(app_disk_full_node_integration TIMEOUT 480 COMMAND ${_command})
endif()
