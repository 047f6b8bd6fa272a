# The JSON reader, writer, tree and record contracts; the tune file.
quorvane_test(json_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
  LIBS quorvane_host SANITIZE)
