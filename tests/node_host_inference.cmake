# The bundle host against the real inference sidecar and its tiny test models.
if(QUELVO_WITH_LLAMA AND QUELVO_WITH_LIBNODE AND TARGET quelvo_llm_sidecar_fixtures)
  quelvo_add_test(quelvo_node_host_inference_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/node_host_inference_test.cpp
    LIBS quelvo_node_host quelvo::testing quelvo::platform::process
    LABELS real-shell)
  target_include_directories(quelvo_node_host_inference_tests PRIVATE ${PROJECT_SOURCE_DIR}/node-host/tests)
  target_compile_definitions(quelvo_node_host_inference_tests PRIVATE
    BUNDLE_HOST_EXE="$<TARGET_FILE:quelvo-bundle-host>"
    QUELVO_SIDECAR_BIN="$<TARGET_FILE:quelvo-llm-sidecar>"
    QUELVO_SIDECAR_FIXTURES="${PROJECT_BINARY_DIR}/llm-sidecar/fixtures")
  add_dependencies(quelvo_node_host_inference_tests quelvo-bundle-host quelvo-llm-sidecar quelvo_llm_sidecar_fixtures)
endif()
