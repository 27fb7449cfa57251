nv_test(nv_account_tasks_test LABEL account
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_tasks_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_account nv_tasks_testing nv_fakeportal)
