# The build's own steps run as scripts: the version stamp outside a git
# checkout and the fingerprint's coverage check.
if(NOT QUORVANE_SANITIZE)
  add_test(NAME BuildVersion.OutsideAGitCheckoutTheCommitIsZeros
    COMMAND ${CMAKE_COMMAND} -DVERSION_SCRIPT=${PROJECT_SOURCE_DIR}/host/version.cmake
            -P ${CMAKE_CURRENT_SOURCE_DIR}/version_outside_git.cmake)
  add_test(NAME BuildFingerprint.IncludesOutsideTheCoverageAreFound
    COMMAND ${CMAKE_COMMAND} -DCOVERAGE_SCRIPT=${PROJECT_SOURCE_DIR}/cmake/fingerprint_coverage.cmake
            -P ${CMAKE_CURRENT_SOURCE_DIR}/fingerprint_coverage_test.cmake)
endif()
