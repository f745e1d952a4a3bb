# llama.cpp's Vulkan back-end, a module loaded at run time beside the CPU one.
# Compiled from the same source once per key (the source's version, the
# headers, compiler and shader compiler, the build script) into the cache, and
# copied into this build's back-end folder. Without its headers, shader
# compiler or SPIR-V headers the build goes on with the CPU back-end only.
set(QUELVO_VULKAN_HEADERS "${QUELVO_VULKAN_HEADERS}" CACHE PATH "Vulkan include folder prepared by scripts/setup")
set(QUELVO_GGML_VULKAN OFF CACHE INTERNAL "")

set(_vk_missing "")
if(NOT QUELVO_VULKAN_HEADERS OR NOT EXISTS "${QUELVO_VULKAN_HEADERS}/vulkan/vulkan.hpp")
  set(_vk_missing "no Vulkan headers from scripts/setup")
else()
  find_program(QUELVO_GLSLC glslc)
  find_library(QUELVO_VULKAN_LOADER vulkan)
  find_package(SPIRV-Headers CONFIG QUIET)
  if(NOT QUELVO_GLSLC)
    set(_vk_missing "glslc is not installed")
  elseif(NOT QUELVO_VULKAN_LOADER)
    set(_vk_missing "the Vulkan loader (libvulkan-dev) is not installed")
  elseif(NOT SPIRV-Headers_FOUND)
    set(_vk_missing "the SPIR-V headers (spirv-headers) are not installed")
  endif()
endif()

if(_vk_missing)
  # scripts/setup already said why it has no headers; the rest is news.
  if(QUELVO_VULKAN_HEADERS)
    message(WARNING "Vulkan back-end not built: ${_vk_missing}; models run on the CPU back-end only")
  else()
    message(STATUS "Vulkan back-end not built: ${_vk_missing}")
  endif()
  return()
endif()

file(STRINGS "${QUELVO_VULKAN_HEADERS}/vulkan/vulkan_core.h" _vk_ver REGEX "^#define VK_HEADER_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _vk_ver "${_vk_ver}")
execute_process(COMMAND "${QUELVO_GLSLC}" --version OUTPUT_VARIABLE _glslc_ver ERROR_QUIET)
set(_src_id "")
if(EXISTS "${QUELVO_LLAMA_SOURCE}/../tag")
  file(READ "${QUELVO_LLAMA_SOURCE}/../tag" _src_id)
endif()
file(SHA256 "${CMAKE_CURRENT_LIST_DIR}/QuelvoGgmlVulkan.cmake" _script_id)
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_LIST_DIR}/QuelvoGgmlVulkan.cmake")
get_filename_component(_src_name "${QUELVO_LLAMA_SOURCE}/.." ABSOLUTE)
get_filename_component(_src_name "${_src_name}" NAME)
string(SHA256 _vk_key "${QUELVO_LLAMA_SOURCE}|${_src_id}|${QUELVO_VULKAN_HEADERS}|${_vk_ver}|${CMAKE_C_COMPILER}|\
${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${_glslc_ver}|${_script_id}")
string(SUBSTRING "${_vk_key}" 0 12 _vk_key)
set(QUELVO_GGML_VULKAN_CACHE "${QUELVO_CACHE_DIR}/ggml-vulkan-${_src_name}-vk${_vk_ver}-${_vk_key}"
  CACHE INTERNAL "")

if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(_vk_jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
else()
  include(ProcessorCount)
  ProcessorCount(_vk_jobs)
  if(_vk_jobs EQUAL 0)
    set(_vk_jobs 4)
  endif()
endif()
set(_vk_launcher "")
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 _vk_launcher)
endif()

set(_vk_out "${QUELVO_GGML_BACKEND_DIR}/libggml-vulkan.so")
add_custom_command(
  OUTPUT "${_vk_out}"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${QUELVO_LLAMA_SOURCE}" "-DHEADERS=${QUELVO_VULKAN_HEADERS}"
          "-DCACHE=${QUELVO_GGML_VULKAN_CACHE}" "-DOUT=${_vk_out}" "-DC=${CMAKE_C_COMPILER}"
          "-DCXX=${CMAKE_CXX_COMPILER}" "-DLAUNCHER=${_vk_launcher}" "-DJOBS=${_vk_jobs}"
          -P "${CMAKE_CURRENT_LIST_DIR}/QuelvoGgmlVulkan.cmake"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/QuelvoGgmlVulkan.cmake"
  USES_TERMINAL
  COMMENT "llama.cpp's Vulkan back-end (compiled once into ${QUELVO_GGML_VULKAN_CACHE})")
add_custom_target(quelvo_ggml_vulkan DEPENDS "${_vk_out}")
add_dependencies(quelvo_ggml_backends quelvo_ggml_vulkan)
set(QUELVO_GGML_VULKAN ON CACHE INTERNAL "")
