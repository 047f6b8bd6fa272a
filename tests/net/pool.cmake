# Tests of the pool client, the shared TLS setup and the resolution, against the
# scripted pool (tests/peers/pool.py) on loopback.
quorvane_test(net_pool_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_tls_test.cpp
  LIBS quorvane_net quorvane_test_peers SANITIZE)
quorvane_test(net_pool_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_transport_test.cpp
  LIBS quorvane_net SANITIZE)
quorvane_test(net_pool_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_session_test.cpp
  LIBS quorvane_net quorvane_test_peers SANITIZE)
quorvane_test(net_pool_fee_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_fee_test.cpp
  LIBS quorvane_net quorvane_test_peers SANITIZE)
quorvane_test(net_pool_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_process_test.cpp
  LIBS quorvane_net quorvane_test_peers ARENA)
add_dependencies(net_pool_process_test quorvane)
