nv_test(nv_secret_store_test LABEL profile-store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store_test.cpp
  LIBS nv_secrets)
