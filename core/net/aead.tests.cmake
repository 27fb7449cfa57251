nv_test(nv_net_aead_test LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/aead_test.cpp LIBS nv_net)
