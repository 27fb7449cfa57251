nv_test(nv_account_api_test LABEL account SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_api_test.cpp
  LIBS nv_account nv_fakeportal)
nv_test(nv_account_endpoints_test LABEL account SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_endpoints_test.cpp
  LIBS nv_account nv_fakeportal)
nv_test(nv_account_offline_test LABEL account SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_offline_test.cpp
  LIBS nv_account nv_fakeportal)
