# Kernel tests. The reference Argon2 is linked statically: its archive also
# exports blake2b_long, the oracle for H'. libsodium is the BLAKE2b oracle.
find_library(QUORVANE_ARGON2_STATIC NAMES libargon2.a REQUIRED)
find_library(QUORVANE_SODIUM NAMES sodium REQUIRED)

quorvane_test(kernel_blake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_blake_test.cpp
  LIBS quorvane_pow ${QUORVANE_ARGON2_STATIC} ${QUORVANE_SODIUM})
quorvane_test(kernel_scalar_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_scalar_test.cpp
  LIBS quorvane_pow ${QUORVANE_ARGON2_STATIC})
quorvane_test(kernel_tag_test ARENA
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_tag_test.cpp
  LIBS quorvane_pow ${QUORVANE_ARGON2_STATIC})
