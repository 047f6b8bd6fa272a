cmake_minimum_required(VERSION 3.25)
# cmake -DVERSION_SCRIPT=<host/version.cmake> -DWORK=<dir> -P version_outside_git.cmake
# Stamps the version of a source tree that is no git checkout: the text keeps
# its fixed form, with zeros for the commit.
string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 id)
set(tree /tmp/quorvane-version-${id})
file(MAKE_DIRECTORY ${tree})
# Stop git's search for a repository at the tree, even under a checkout.
set(ENV{GIT_CEILING_DIRECTORIES} /tmp)
unset(ENV{GIT_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DOUTPUT=${tree}/version_text.cpp -P ${VERSION_SCRIPT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${tree})
  message(FATAL_ERROR "the version step failed: ${rc}")
endif()
file(READ ${tree}/version_text.cpp generated)
file(REMOVE_RECURSE ${tree})
if(NOT generated MATCHES "text = \"(v[^\"]*)\"")
  message(FATAL_ERROR "no version text in:\n${generated}")
endif()
set(text ${CMAKE_MATCH_1})
set(z7 0000000)
if(NOT text MATCHES "^v[0-9][0-9][0-9][0-9]\\.[0-9][0-9]\\.[0-9][0-9]-${z7}\\+${z7}${z7}${z7}${z7}${z7}00000$")
  message(FATAL_ERROR "outside a git checkout the version is \"${text}\"")
endif()
message(STATUS "outside a git checkout: ${text}")
