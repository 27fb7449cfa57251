nv_test(nv_shared_puller_test LABEL profile-store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_client_test.cpp
  LIBS nv_app_journal)
