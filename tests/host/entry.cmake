# Entry, command line, lane plan, miner creation and bench.
quorvane_test(host_options_test SOURCES options_parse_test.cpp LIBS quorvane_host)
quorvane_test(host_plan_test SOURCES plan_test.cpp LIBS quorvane_host)
quorvane_test(host_entry_process_test SOURCES entry_process_test.cpp LIBS quorvane_host)
add_dependencies(host_entry_process_test quorvane)
