# Run as a script (cmake -P) by the build: puts llama.cpp's Vulkan back-end
# into OUT. The back-end is compiled once per key into the cache folder CACHE
# (its shaders take minutes), then every build folder copies it; the lock
# keeps two build folders from compiling it at the same time.
#   -DSOURCE= llama.cpp source  -DHEADERS= Vulkan include folder  -DCACHE= folder
#   -DOUT= destination file  -DC= -DCXX= compilers  -DLAUNCHER= optional  -DJOBS=
foreach(v SOURCE HEADERS CACHE OUT C CXX JOBS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "QuelvoGgmlVulkan.cmake needs -D${v}=")
  endif()
endforeach()

set(_lib "${CACHE}/libggml-vulkan.so")
if(NOT EXISTS "${CACHE}/.done")
  get_filename_component(_parent "${CACHE}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  file(LOCK "${CACHE}.lock" GUARD PROCESS TIMEOUT 7200 RESULT_VARIABLE _locked)
  if(NOT _locked EQUAL 0)
    message(FATAL_ERROR "could not lock ${CACHE}.lock: ${_locked}")
  endif()
  if(NOT EXISTS "${CACHE}/.done")
    message(STATUS "Compiling llama.cpp's Vulkan back-end once into ${CACHE}")
    file(REMOVE_RECURSE "${CACHE}")
    file(MAKE_DIRECTORY "${CACHE}")
    set(_build "${CACHE}/build")
    set(_launch "")
    if(LAUNCHER)
      set(_launch "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${_build}" -G Ninja
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_COMPILER=${C}" "-DCMAKE_CXX_COMPILER=${CXX}" ${_launch}
        -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF -DGGML_BACKEND_DL=ON -DGGML_VULKAN=ON -DBUILD_SHARED_LIBS=ON
        "-DVulkan_INCLUDE_DIR=${HEADERS}" -DCMAKE_BUILD_RPATH_USE_ORIGIN=ON
        -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF
        -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_COMMON=OFF
      OUTPUT_FILE "${CACHE}/configure.log" ERROR_FILE "${CACHE}/configure.log" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "configuring the Vulkan back-end failed (${_rc}); see ${CACHE}/configure.log")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" --build "${_build}" --target ggml-vulkan --parallel "${JOBS}"
      OUTPUT_FILE "${CACHE}/build.log" ERROR_FILE "${CACHE}/build.log" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "compiling the Vulkan back-end failed (${_rc}); see ${CACHE}/build.log")
    endif()
    file(COPY_FILE "${_build}/bin/libggml-vulkan.so" "${_lib}")
    # Only the module is kept: the build tree is hundreds of megabytes.
    file(REMOVE_RECURSE "${_build}")
    file(TOUCH "${CACHE}/.done")
  endif()
  file(LOCK "${CACHE}.lock" RELEASE)
endif()
file(COPY_FILE "${_lib}" "${OUT}" ONLY_IF_DIFFERENT)
