# Dependencies come from Debian's packages, except two that scripts/setup
# prepares in a cache outside the work tree: Node.js 18's embedding library
# (when the machine's Node.js is not Debian's), the llama.cpp source and the
# Vulkan headers its Vulkan back-end needs.
# scripts/setup records where they are in <cache>/deps.cmake.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)  # Asio and Beast, header-only: the websocket client and its stand-in
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(ICU REQUIRED COMPONENTS uc)

if(DEFINED ENV{QUELVO_CACHE})
  set(_quelvo_cache "$ENV{QUELVO_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_quelvo_cache "$ENV{XDG_CACHE_HOME}/quelvo")
else()
  set(_quelvo_cache "$ENV{HOME}/.cache/quelvo")
endif()
set(QUELVO_CACHE_DIR "${_quelvo_cache}" CACHE PATH "Where scripts/setup keeps prepared dependencies")
if(EXISTS "${QUELVO_CACHE_DIR}/deps.cmake")
  include("${QUELVO_CACHE_DIR}/deps.cmake")
endif()

# --- Node.js 18 embedding library -----------------------------------------
if(QUELVO_WITH_LIBNODE)
  set(QUELVO_LIBNODE_PREFIX "${QUELVO_LIBNODE_PREFIX}" CACHE PATH "Root holding usr/include/node and libnode.so.108")
  find_path(LIBNODE_INCLUDE_DIR node.h
    PATHS "${QUELVO_LIBNODE_PREFIX}/usr/include/node" NO_DEFAULT_PATH REQUIRED)
  find_library(LIBNODE_LIBRARY NAMES node libnode.so.108
    PATHS "${QUELVO_LIBNODE_PREFIX}/usr/lib/x86_64-linux-gnu" NO_DEFAULT_PATH REQUIRED)
  # Mixing Node 20 headers with libnode 18 compiles and then crashes: refuse it here.
  file(STRINGS "${LIBNODE_INCLUDE_DIR}/node_version.h" _node_major REGEX "^#define NODE_MAJOR_VERSION ")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _node_major "${_node_major}")
  if(NOT _node_major STREQUAL "18")
    message(FATAL_ERROR "libnode headers in ${LIBNODE_INCLUDE_DIR} are Node ${_node_major}, expected 18; run scripts/setup")
  endif()
  add_library(quelvo_libnode INTERFACE)
  target_include_directories(quelvo_libnode SYSTEM INTERFACE "${LIBNODE_INCLUDE_DIR}")
  get_filename_component(_libnode_dir "${LIBNODE_LIBRARY}" DIRECTORY)
  target_link_libraries(quelvo_libnode INTERFACE "${LIBNODE_LIBRARY}")
  target_link_options(quelvo_libnode INTERFACE "-Wl,-rpath,${_libnode_dir}")
  # libnode carries no type information for its classes, which the undefined
  # sanitizer's virtual-call check would look up in every unit using them.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    target_compile_options(quelvo_libnode INTERFACE -fno-sanitize=vptr)
  endif()
  add_library(quelvo::libnode ALIAS quelvo_libnode)
endif()

# --- llama.cpp with run-time loadable ggml back-ends -----------------------
if(QUELVO_WITH_LLAMA)
  set(QUELVO_LLAMA_SOURCE "${QUELVO_LLAMA_SOURCE}" CACHE PATH "llama.cpp source tree prepared by scripts/setup")
  if(NOT EXISTS "${QUELVO_LLAMA_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "llama.cpp source not found at '${QUELVO_LLAMA_SOURCE}'; run scripts/setup")
  endif()
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
  set(LLAMA_CURL OFF CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_COMMON OFF CACHE BOOL "" FORCE)
  set(_saved_shared ${BUILD_SHARED_LIBS})
  set(BUILD_SHARED_LIBS ON)
  # Built only when something links it; its warnings are not ours.
  add_subdirectory("${QUELVO_LLAMA_SOURCE}" "${CMAKE_BINARY_DIR}/_deps/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
  set(BUILD_SHARED_LIBS ${_saved_shared})
  add_library(quelvo_llama INTERFACE)
  target_link_libraries(quelvo_llama INTERFACE llama ggml)
  # Back-ends are modules loaded at run time from this folder; building a
  # program that links quelvo::llama builds the CPU one too.
  set(QUELVO_GGML_BACKEND_DIR "${CMAKE_BINARY_DIR}/bin" CACHE INTERNAL "")
  add_custom_target(quelvo_ggml_backends DEPENDS ggml-cpu)
  include(QuelvoVulkanBackend)
  add_library(quelvo::llama ALIAS quelvo_llama)
endif()
