# The address name lookup against the scripted name service (tests/peers/names.py).
quorvane_test(host_name_service_test SANITIZE SOURCES name_service_test.cpp LIBS quorvane_host quorvane_test_peers)
