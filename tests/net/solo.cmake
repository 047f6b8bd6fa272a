# The node API client, the solo loop and its submit task against the scripted
# node (tests/peers/node.py); their tests also run in the sanitizer builds.
foreach(t core_client_test)
  quorvane_test(net_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS quorvane_net quorvane_test_peers SANITIZE)
endforeach()
