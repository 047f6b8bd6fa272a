# The kernel benchmark: ours at depth 1 and 2 against the reference Argon2 (static,
# so its memory can be a reused arena and its wipe turned off) and libsodium.
add_executable(kernel_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp)
target_link_libraries(kernel_bench PRIVATE quorvane_host quorvane::argon2_reference quorvane::sodium Threads::Threads)
