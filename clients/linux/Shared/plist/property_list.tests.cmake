nv_test(nv_plist_test LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/property_list_test.cpp LIBS nv_plist)
if(TARGET nv_plist_test)
  target_compile_definitions(nv_plist_test PRIVATE NV_PLIST_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus")
endif()
nv_fuzz(nv_plist_fuzz LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/property_list_fuzz.cpp LIBS nv_plist
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
