# The kernel benchmark: ours at depth 1 and 2 against the reference Argon2 (static,
# so its memory can be a reused arena and its wipe turned off) and libsodium.
find_library(QUORVANE_ARGON2_STATIC NAMES libargon2.a REQUIRED)
find_library(QUORVANE_SODIUM NAMES sodium REQUIRED)
add_executable(kernel_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp)
target_link_libraries(kernel_bench PRIVATE quorvane_pow ${QUORVANE_ARGON2_STATIC} ${QUORVANE_SODIUM} Threads::Threads)
