# Kernel tests. The reference Argon2 is linked statically: its archive also
# exports blake2b_long, the oracle for H'. libsodium is the BLAKE2b oracle.

quorvane_test(kernel_blake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_blake_test.cpp
  LIBS quorvane_pow quorvane::argon2_reference quorvane::sodium)
quorvane_test(kernel_scalar_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_scalar_test.cpp
  LIBS quorvane_pow quorvane::argon2_reference)
quorvane_test(kernel_tag_test ARENA
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_tag_test.cpp
  LIBS quorvane_pow quorvane::argon2_reference)
quorvane_test(kernel_table_test SANITIZE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_table_test.cpp
  LIBS quorvane_pow)
quorvane_test(kernel_memory_test SANITIZE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_memory_test.cpp
  LIBS quorvane_pow)
quorvane_test(kernel_bandwidth_test ARENA
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_bandwidth_test.cpp
  LIBS quorvane_pow)

# The kernel's sources once more, with the prefetch check compiled in.
set(kernel_check_sources blake kernel address_table scalar fill512)
list(TRANSFORM kernel_check_sources PREPEND ${PROJECT_SOURCE_DIR}/pow/)
list(TRANSFORM kernel_check_sources APPEND .cpp)
quorvane_test(kernel_prefetch_test ARENA
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_prefetch_test.cpp ${kernel_check_sources}
  LIBS quorvane_base)
if(TARGET kernel_prefetch_test)
  target_compile_definitions(kernel_prefetch_test PRIVATE QUORVANE_PREFETCH_CHECK)
  target_include_directories(kernel_prefetch_test PRIVATE ${PROJECT_SOURCE_DIR})
  set_source_files_properties(${PROJECT_SOURCE_DIR}/pow/fill512.cpp TARGET_DIRECTORY kernel_prefetch_test
    PROPERTIES COMPILE_OPTIONS "${QUORVANE_V4_FLAGS}")
endif()
