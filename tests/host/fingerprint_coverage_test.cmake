cmake_minimum_required(VERSION 3.25)
# cmake -DCOVERAGE_SCRIPT=<cmake/fingerprint_coverage.cmake> -P fingerprint_coverage_test.cmake
# The fingerprint's include check on a small tree: an include of a file that is
# neither covered nor neutral is found, from the tree's root or beside the
# includer; system headers and files not in the tree are not the tree's.
include(${COVERAGE_SCRIPT})
string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 id)
set(t /tmp/quorvane-fp-coverage-${id})
file(WRITE ${t}/pow/a.cpp "#include \"pow/a.hpp\"\n#include <vector>\n#include \"generated/none.hpp\"\n  #  include \"base/bytes.hpp\" // byte order\n")
file(WRITE ${t}/pow/a.hpp "#pragma once\n#include \"base/errors.hpp\"\n")
file(WRITE ${t}/pow/b.cpp "#include \"b_local.hpp\"\n")
file(WRITE ${t}/pow/b_local.hpp "#pragma once\n")
file(WRITE ${t}/base/bytes.hpp "#pragma once\n")
file(WRITE ${t}/base/errors.hpp "#pragma once\n")

set(failures "")
function(expect label expected)
  quorvane_fingerprint_uncovered(got ROOT ${t} ${ARGN})
  if(NOT got STREQUAL expected)
    set(failures "${failures}\n${label}: got \"${got}\", expected \"${expected}\"" PARENT_SCOPE)
  endif()
endfunction()

expect("uncovered base header" "pow/a.cpp includes base/bytes.hpp"
  COVERED ${t}/pow/a.cpp ${t}/pow/a.hpp NEUTRAL ${t}/base/errors.hpp)
expect("covered base header" ""
  COVERED ${t}/pow/a.cpp ${t}/pow/a.hpp ${t}/base/bytes.hpp NEUTRAL ${t}/base/errors.hpp)
expect("a covered header's own include" "pow/a.hpp includes base/errors.hpp"
  COVERED ${t}/pow/a.hpp NEUTRAL)
expect("include beside the includer" "pow/b.cpp includes pow/b_local.hpp"
  COVERED ${t}/pow/b.cpp NEUTRAL)
file(REMOVE_RECURSE ${t})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
