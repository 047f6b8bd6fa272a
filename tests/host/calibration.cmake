# Calibration on virtual time, and the entry's ways into it.
quorvane_test(host_calibration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/calibration_test.cpp LIBS quorvane_host)

# The one real calibration, in a child process (not in the sanitizer builds).
if(NOT QUORVANE_SANITIZE)
  quorvane_test(host_calibration_process_test ARENA SOURCES ${CMAKE_CURRENT_LIST_DIR}/calibration_process_test.cpp
    LIBS quorvane_host)
  add_dependencies(host_calibration_process_test quorvane)
endif()
