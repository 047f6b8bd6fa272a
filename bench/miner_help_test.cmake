# `miner_bench --help` prints its usage and exits 0 without starting the
# benchmark. The time-out ends a run that started it after all.
execute_process(COMMAND ${MINER_BENCH} --help
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "exit ${result}, stdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out MATCHES "^usage: miner_bench \\[--seconds N\\] \\[--reserve GiB\\]\n  [^\n]+\n$")
  message(FATAL_ERROR "not the usage alone:\n${out}")
endif()
