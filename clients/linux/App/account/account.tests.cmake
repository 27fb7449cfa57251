nv_test(nv_account_test LABEL account SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp LIBS nv_account)
