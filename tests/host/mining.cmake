# The mining coordinator, its solution channel, the fee clock and the STATS loop / stats file.
quorvane_test(mining_coordinator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mining_coordinator_test.cpp
  LIBS quorvane_host SANITIZE)
quorvane_test(mining_channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mining_channel_test.cpp
  LIBS quorvane_host SANITIZE)
quorvane_test(mining_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mining_stress_test.cpp
  LIBS quorvane_host SANITIZE)
quorvane_test(fee_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fee_clock_test.cpp
  LIBS quorvane_host SANITIZE)
quorvane_test(stats_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_file_test.cpp
  LIBS quorvane_host)
quorvane_test(stats_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_loop_test.cpp
  LIBS quorvane_host SANITIZE)
