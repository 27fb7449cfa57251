nv_test(nv_headless_import_test LABEL import-enroll
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_commands_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_headless nv_tasks_testing nv_testsupport)
