nv_test(nv_net_tls_test LABEL tunnel-h2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
  LIBS nv_net nv_diagnostics nv_exitserver)
