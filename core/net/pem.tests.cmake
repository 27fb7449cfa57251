nv_test(nv_net_pem_test LABEL profiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/pem_test.cpp LIBS nv_net)
