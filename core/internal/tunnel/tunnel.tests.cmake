nv_test(nv_tunnel_lease_test LABEL tunnel-h2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/lease_test.cpp LIBS nv_tunnel)
nv_test(nv_tunnel_stream_test LABEL tunnel-h2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
  LIBS nv_tunnel nv_diagnostics nv_exitserver)
nv_fuzz(nv_tunnel_framing_fuzz LABEL tunnel-h2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/framing_fuzz.cpp LIBS nv_tunnel
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
