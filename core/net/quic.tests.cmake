# QUIC connections against the test exit server on loopback.
nv_test(nv_net_quic_test LABEL connect-ip SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_test.cpp
  LIBS nv_net nv_exitserver_h3 nv_testsupport)
# The HTTP/3 client against hostile answers of the test exit server.
nv_test(nv_net_h3_test LABEL connect-ip SOURCES ${CMAKE_CURRENT_LIST_DIR}/h3_test.cpp LIBS nv_net nv_exitserver_h3)
# The QUIC receive path and the HTTP/3 client after a real handshake, as a server scripts it.
nv_fuzz(nv_h3client_fuzz LABEL connect-ip SOURCES ${CMAKE_CURRENT_LIST_DIR}/h3_fuzz.cpp LIBS nv_net
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/h3client)
