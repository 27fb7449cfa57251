nv_test(nv_ui_status_texts_test LABEL ui-dashboard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_texts_test.cpp
  LIBS nv_ui_dashboard)
