# The miner benchmark: CpuMiner at 1, half and all physical cores (as RAM allows),
# depth 1 and 2, against the reference Argon2 (static archive, so its wipe can be
# turned off and its memory be a reused arena) in the same number of threads.
add_executable(miner_bench ${CMAKE_CURRENT_LIST_DIR}/miner_bench.cpp)
target_link_libraries(miner_bench PRIVATE quorvane_host quorvane::argon2_reference Threads::Threads)
if(NOT QUORVANE_SANITIZE)
  add_test(NAME MinerBench.HelpPrintsTheUsageAndRunsNothing
    COMMAND ${CMAKE_COMMAND} -DMINER_BENCH=$<TARGET_FILE:miner_bench> -P ${CMAKE_CURRENT_LIST_DIR}/miner_help_test.cmake)
endif()
