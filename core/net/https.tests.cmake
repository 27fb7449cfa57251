nv_test(nv_https_test LABEL dns SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_test.cpp LIBS nv_net nv_testsupport)
