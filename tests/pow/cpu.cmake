# Found event, CPU topology and the CPU miner.
quorvane_test(found_tests SANITIZE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/found_event_test.cpp
  LIBS quorvane_pow)

# Child process for the tests that need a fresh process-wide topology
# (a restricted affinity mask, a failing first use).
add_executable(topology_probe ${CMAKE_CURRENT_LIST_DIR}/topology_probe.cpp)
target_link_libraries(topology_probe PRIVATE quorvane_pow)

quorvane_test(topology_tests SANITIZE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/topology_test.cpp
  LIBS quorvane_pow)
if(TARGET topology_tests)
  target_compile_definitions(topology_tests PRIVATE QUORVANE_TOPOLOGY_PROBE="$<TARGET_FILE:topology_probe>")
  add_dependencies(topology_tests topology_probe)
endif()

quorvane_test(cpu_miner_tests SANITIZE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_miner_test.cpp
  LIBS quorvane_pow)

# The miner on the real kernel, checked against the reference Argon2 (static archive).
quorvane_test(cpu_kernel_tests ARENA
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_kernel_test.cpp
  LIBS quorvane_pow quorvane::argon2_reference)
