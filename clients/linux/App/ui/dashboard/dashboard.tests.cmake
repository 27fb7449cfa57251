nv_test(nv_ui_status_texts_test LABEL ui-dashboard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_texts_test.cpp
  LIBS nv_ui_dashboard)
nv_test(nv_ui_dashboard_test LABEL ui-dashboard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dashboard_view_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_ui_dashboard nv_tasks_testing)
