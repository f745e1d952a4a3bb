# The application against the local network of stand-ins
# (quelvo-local-network): the web interface built with every service address
# at the network's page origin, the policy letting the page reach it, and the
# native side's addresses, certificate and pinned keys taken at run time from
# the network's line (--network). The shipped program sets none of these.
set(QUELVO_LOCAL_PAGE_PORT 47623 CACHE STRING "Loopback port of the local network's page origin (one local run at a time)")

# Made once this folder is read: the shipped interface's build, the embedding
# and quelvo_app_for_origin come with shell.cmake and shell_rig.cmake, which
# are read after this file.
function(_quelvo_local_app)
  set(_origin "http://127.0.0.1:${QUELVO_LOCAL_PAGE_PORT}")
  quelvo_app_for_origin(quelvo-app-local local/main.cpp ${_origin} ${_origin} local)
endfunction()
cmake_language(DEFER CALL _quelvo_local_app)
