# The node API client, the solo loop and its submit task against the scripted
# node (tests/peers/node.py); their tests also run in the sanitizer builds.
foreach(t core_client_test solo_loop_test solo_submit_test)
  quorvane_test(net_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS quorvane_net quorvane_test_peers SANITIZE)
endforeach()

# Solo mode in the executable, with one real CPU lane (not in the sanitizer builds).
if(NOT QUORVANE_SANITIZE)
  quorvane_test(net_solo_process_test ARENA SOURCES ${CMAKE_CURRENT_LIST_DIR}/solo_process_test.cpp
    LIBS quorvane_host quorvane_test_peers)
  add_dependencies(net_solo_process_test quorvane quorvane_unchecked)
endif()
