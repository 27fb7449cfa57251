nv_test(nv_tun_offload_test LABEL router SOURCES ${CMAKE_CURRENT_LIST_DIR}/offload_test.cpp LIBS nv_tun)
nv_test(nv_tun_device_test LABEL router SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp LIBS nv_tun TIMEOUT 180)
nv_fuzz(nv_tun_offload_fuzz LABEL router SOURCES ${CMAKE_CURRENT_LIST_DIR}/offload_fuzz.cpp LIBS nv_tun
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
