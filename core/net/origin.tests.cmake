nv_test(nv_net_origin_test LABEL foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/origin_test.cpp LIBS nv_net)
