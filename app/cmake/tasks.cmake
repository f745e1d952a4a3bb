# The task commands: the tasks library, both text-recognition engines, the
# jobs server's address from the build, and the resource folder beside the
# program with the built-in engine's models and worker.
target_link_libraries(quelvo_app_lib PUBLIC quelvo::tasks quelvo::ocr_builtin)
if(TARGET quelvo_ocr_windows)
  target_link_libraries(quelvo_app_lib PUBLIC quelvo::ocr_windows)
  target_compile_definitions(quelvo_app_lib PRIVATE QUELVO_HAVE_OCR_SYSTEM=1)
endif()

set(QUELVO_JOBS_SERVER_URL "https://jobs.${QUELVO_SERVICE_DOMAIN_PRIMARY}" CACHE STRING
    "Base URL of the jobs server (https, on one of the two service domains)")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/tasks/settings.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS QUELVO_JOBS_SERVER_URL="${QUELVO_JOBS_SERVER_URL}"
             QUELVO_SERVICE_DOMAIN_PRIMARY="${QUELVO_SERVICE_DOMAIN_PRIMARY}"
             QUELVO_SERVICE_DOMAIN_SECONDARY="${QUELVO_SERVICE_DOMAIN_SECONDARY}")

# The command texts that the web interface's stand-in gives as well: one list,
# which the tests of both check their answers against.
get_filename_component(_task_texts ${CMAKE_CURRENT_SOURCE_DIR}/../web-ui/tests/support/taskCommandTexts.json ABSOLUTE)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/tasks/commands_test.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS QUELVO_TASK_COMMAND_TEXTS="${_task_texts}")

# The resource folder of a build tree, "resources" beside the programs: the
# "ocr" folder (both models and the key file) and the worker with its
# node_modules. Installed, the same layout is share/com.quelvo.app.
set(_res ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources)
set(_ocrb ${PROJECT_BINARY_DIR}/ocr-builtin)
if(QUELVO_OCR_BUILTIN_READY)
  file(MAKE_DIRECTORY ${_res}/ocr ${_res}/ocr-worker)
  foreach(f text-detection.onnx text-recognition.onnx ppocr_keys_v1.txt)
    file(CREATE_LINK ${_ocrb}/ocr/${f} ${_res}/ocr/${f} COPY_ON_ERROR SYMBOLIC)
  endforeach()
  file(CREATE_LINK ${_ocrb}/npm/worker.js ${_res}/ocr-worker/worker.js COPY_ON_ERROR SYMBOLIC)
  file(CREATE_LINK ${_ocrb}/npm/node_modules ${_res}/ocr-worker/node_modules COPY_ON_ERROR SYMBOLIC)
  install(DIRECTORY ${_ocrb}/ocr/ DESTINATION share/com.quelvo.app/ocr)
  install(FILES ${_ocrb}/npm/worker.js DESTINATION share/com.quelvo.app/ocr-worker)
  install(DIRECTORY ${_ocrb}/npm/node_modules DESTINATION share/com.quelvo.app/ocr-worker)
endif()
find_program(QUELVO_NODE node)
# The embedded runtime's launcher, beside the programs, for machines without Node.js.
if(TARGET quelvo-ocr-node)
  add_dependencies(quelvo_app_lib quelvo-ocr-node)
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/tasks/ocr/engine.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS QUELVO_OCR_NODE="${QUELVO_NODE}")
