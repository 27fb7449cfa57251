nv_test(nv_tunnel_resolver_test LABEL tunnel-host SOURCES resolver_config_test.cpp LIBS nv_tunnel_host)
nv_fuzz(nv_retry_message_fuzz LABEL reserve-recovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/retry_message_fuzz.cpp
  LIBS nv_tunnel_host CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/retry)
