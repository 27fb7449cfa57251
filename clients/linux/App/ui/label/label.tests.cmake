nv_test(nv_ui_label_test LABEL ui-label
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/connection_animation_test.cpp
  LIBS nv_ui_label)
