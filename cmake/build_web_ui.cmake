# Builds the web interface into OUT (run with cmake -P): installs the locked
# packages when they are missing or older than the lock, then runs vite.
#   -DNPM=<npm> -DNPX=<npx> -DSRC=<web-ui folder> -DOUT=<output> -DKIT=<kit folder> -DSTAMP=<file>
#   [-DPUBLIC_VALUES=NAME=value|NAME=value...]  public build-time values (test builds only)
set(_installed "${SRC}/node_modules/.package-lock.json")
set(_install TRUE)
if(EXISTS "${_installed}" AND NOT "${SRC}/package-lock.json" IS_NEWER_THAN "${_installed}"
   AND NOT "${SRC}/package.json" IS_NEWER_THAN "${_installed}")
  set(_install FALSE)
endif()
if(_install)
  message(STATUS "web interface: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "web interface: npm ci failed (${_rc}); the registry must be reachable once")
  endif()
endif()
# tsconfig.json extends the default kit folder's tsconfig, which only a sync
# writes; the build itself uses a kit folder of this build tree's own.
execute_process(COMMAND "${NPX}" --no-install svelte-kit sync WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "web interface: svelte-kit sync failed (${_rc})")
endif()
file(REMOVE_RECURSE "${OUT}")
set(ENV{QUELVO_WEB_UI_OUT} "${OUT}")
set(ENV{QUELVO_WEB_UI_KIT_DIR} "${KIT}")
string(REPLACE "|" ";" _public_values "${PUBLIC_VALUES}")
foreach(_pair IN LISTS _public_values)
  string(FIND "${_pair}" "=" _eq)
  string(SUBSTRING "${_pair}" 0 ${_eq} _name)
  math(EXPR _from "${_eq} + 1")
  string(SUBSTRING "${_pair}" ${_from} -1 _value)
  set(ENV{${_name}} "${_value}")
endforeach()
execute_process(COMMAND "${NPX}" --no-install vite build --logLevel warn
                WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "web interface: vite build failed (${_rc})")
endif()
if(NOT EXISTS "${OUT}/index.html")
  message(FATAL_ERROR "web interface: the build wrote no ${OUT}/index.html")
endif()
file(TOUCH "${STAMP}")
