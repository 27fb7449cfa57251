nv_test(nv_physical_path_test LABEL auto-select SOURCES ${CMAKE_CURRENT_LIST_DIR}/physical_path_test.cpp LIBS nv_path)
