nv_test(nv_net_crypto_test LABEL foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp LIBS nv_net)
