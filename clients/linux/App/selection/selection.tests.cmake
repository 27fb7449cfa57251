nv_test(nv_automatic_selection_test LABEL auto-select
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automatic_selection_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_selection nv_tasks_testing)
