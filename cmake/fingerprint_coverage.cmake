# quorvane_fingerprint_uncovered(<out> ROOT <dir> COVERED <files...> NEUTRAL <files...>)
# Sets <out> to the first include found that the fingerprint leaves out, as
# "<includer> includes <included>" with paths relative to ROOT, or to "" when
# there is none. Every `#include "..."` of a covered file that names a file of
# the tree (from ROOT, or beside the includer) must be covered or neutral.
# Paths are absolute. Used at configure time and by its own test in script mode.
function(quorvane_fingerprint_uncovered out)
  cmake_parse_arguments(A "" "ROOT" "COVERED;NEUTRAL" ${ARGN})
  foreach(f ${A_COVERED})
    get_filename_component(here ${f} DIRECTORY)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" name "${line}")
      if(EXISTS ${A_ROOT}/${name})
        get_filename_component(inc ${A_ROOT}/${name} ABSOLUTE)
      elseif(EXISTS ${here}/${name})
        get_filename_component(inc ${here}/${name} ABSOLUTE)
      else()
        continue()  # not a file of the tree
      endif()
      if(NOT inc IN_LIST A_COVERED AND NOT inc IN_LIST A_NEUTRAL)
        file(RELATIVE_PATH rel ${A_ROOT} ${inc})
        file(RELATIVE_PATH by ${A_ROOT} ${f})
        set(${out} "${by} includes ${rel}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
