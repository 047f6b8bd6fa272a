# The JSON reader, writer, tree and record contracts; the tune file.
quorvane_test(json_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
  LIBS quorvane_host SANITIZE)
# Boost.JSON is the test-only oracle of the reader; the product never links it.
find_package(Boost 1.81 REQUIRED COMPONENTS json)
quorvane_test(json_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_reader_test.cpp
  LIBS quorvane_host Boost::json SANITIZE)
quorvane_test(json_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_wire_test.cpp
  LIBS quorvane_host SANITIZE)
quorvane_test(tune_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tune_file_test.cpp
  LIBS quorvane_host SANITIZE)
# g++ 12 under AddressSanitizer reports moves of empty std::optional members as
# maybe-uninitialized (a false positive of its flow analysis); keep those builds readable.
if(QUORVANE_SANITIZE STREQUAL "address")
  foreach(t json_writer_test json_reader_test json_wire_test tune_file_test)
    target_compile_options(${t} PRIVATE -Wno-maybe-uninitialized)
  endforeach()
endif()
