# The server address a build talks to. Only a debug build and the sanitizer and fuzz builds (which
# only run tests) point at the devserver on loopback; any other build is one a user may run, and
# there any local user could bind a loopback port and receive sign-ins and uploads, so it talks to
# the web application over https and refuses to configure with anything else.
set(VELMOR_DEVSERVER_ADDRESS "http://127.0.0.1:47800/")
set(VELMOR_RELEASE_ADDRESS "https://velmor.app/")

# Sets `out_default` to the address a build of this kind talks to and `out_release` to whether it
# is a build a user may run.
function(velmor_server_address_default build_type sanitize fuzz out_default out_release)
  if(build_type STREQUAL "Debug" OR sanitize OR fuzz)
    set(${out_default} "${VELMOR_DEVSERVER_ADDRESS}" PARENT_SCOPE)
    set(${out_release} FALSE PARENT_SCOPE)
  else()
    set(${out_default} "${VELMOR_RELEASE_ADDRESS}" PARENT_SCOPE)
    set(${out_release} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration when a build a user may run would talk to anything but an https URL
# with a host.
function(velmor_check_server_address address release)
  if(release AND NOT address MATCHES "^https://[^/?#@]+(/.*)?$")
    message(FATAL_ERROR "a build for users talks to its server over https: VELMOR_SERVER_ADDRESS is "
                        "\"${address}\"")
  endif()
endfunction()

# As a script, for the test of the rule: -DBUILD_TYPE= -DSANITIZE= -DFUZZ= [-DADDRESS=]; prints the
# address it chose and fails where a configuration would.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmor_server_address_default("${BUILD_TYPE}" "${SANITIZE}" "${FUZZ}" default release)
  if(NOT DEFINED ADDRESS)
    set(ADDRESS "${default}")
  endif()
  velmor_check_server_address("${ADDRESS}" ${release})
  message(STATUS "server address: ${ADDRESS}")
endif()
