# Entry, command line, lane plan, miner creation and bench.
quorvane_test(host_entry_cpu_check_test SOURCES entry_cpu_check_test.cpp LIBS quorvane_host)
quorvane_test(host_options_test SOURCES options_parse_test.cpp LIBS quorvane_host)
quorvane_test(host_plan_test SANITIZE SOURCES plan_test.cpp LIBS quorvane_host)
quorvane_test(host_entry_mining_test SANITIZE SOURCES entry_mining_test.cpp LIBS quorvane_host)

# The executable as a child process (not in the sanitizer builds).
if(NOT QUORVANE_SANITIZE)
  # The same executable without its start-up processor check, for the process tests
  # that never reach the AVX-512 fill: below x86-64-v4 they run this copy
  # (entry_process.hpp), so they still run there.
  add_executable(quorvane_unchecked ${PROJECT_SOURCE_DIR}/app/main.cpp)
  target_link_libraries(quorvane_unchecked PRIVATE quorvane_host quorvane_net quorvane_probe)
  target_compile_definitions(quorvane_unchecked PRIVATE QUORVANE_NO_PROCESSOR_CHECK)
  set_target_properties(quorvane_unchecked PROPERTIES SKIP_BUILD_RPATH TRUE)
  quorvane_test(host_entry_process_test SOURCES entry_process_test.cpp LIBS quorvane_host)
  add_dependencies(host_entry_process_test quorvane quorvane_unchecked)
  # The one bench with a real arena: it holds the arena lock.
  quorvane_test(host_entry_bench_test ARENA SOURCES entry_bench_test.cpp LIBS quorvane_host)
  add_dependencies(host_entry_bench_test quorvane)
endif()

# bench on the stand-in HIP runtime, in a child process that preloads the device setup.
if(TARGET fakehip_control AND TARGET fakehip_full AND NOT QUORVANE_SANITIZE)
  add_library(entry_fakehip_devices SHARED entry_fakehip_devices.cpp)
  target_include_directories(entry_fakehip_devices PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(entry_fakehip_devices PRIVATE fakehip_control)
  get_property(entry_fakehip_root GLOBAL PROPERTY FAKEHIP_ROOT)
  quorvane_test(host_entry_gpu_test SOURCES entry_gpu_test.cpp LIBS fakehip_control)
  target_compile_definitions(host_entry_gpu_test PRIVATE FAKEHIP_ROOT="${entry_fakehip_root}"
                             ENTRY_FAKEHIP_DEVICES="$<TARGET_FILE:entry_fakehip_devices>")
  add_dependencies(host_entry_gpu_test quorvane quorvane_unchecked entry_fakehip_devices fakehip_full)
endif()

# The cancel bridge to Asio and the cancellable waits.
quorvane_test(host_async_test SANITIZE SOURCES async_test.cpp LIBS quorvane_host)
