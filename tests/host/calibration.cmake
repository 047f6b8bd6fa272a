# Calibration on virtual time, and the entry's ways into it.
quorvane_test(host_calibration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/calibration_test.cpp LIBS quorvane_host)
