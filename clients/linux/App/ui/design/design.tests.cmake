nv_test(nv_ui_design_test LABEL ui-design
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/design_test.cpp
  LIBS nv_ui_design)
