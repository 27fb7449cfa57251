nv_test(nv_account_services_test LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_services_test.cpp
  LIBS nv_account nv_testsupport)
