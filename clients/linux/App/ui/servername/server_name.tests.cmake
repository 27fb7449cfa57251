nv_test(nv_ui_servername_test LABEL ui-design
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_name_test.cpp
  LIBS nv_ui_servername)
nv_fuzz(nv_ui_servername_fuzz LABEL ui-design
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_name_fuzz.cpp
  LIBS nv_ui_servername
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
