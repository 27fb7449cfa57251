nv_test(nv_tasks_test LABEL auto-select SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_tasks_testing)
