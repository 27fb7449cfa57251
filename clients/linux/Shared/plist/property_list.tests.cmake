nv_test(nv_plist_test LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/property_list_test.cpp LIBS nv_plist)
