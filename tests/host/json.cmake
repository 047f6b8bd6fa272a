quorvane_test(tune_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tune_file_test.cpp
  LIBS quorvane_host SANITIZE)
