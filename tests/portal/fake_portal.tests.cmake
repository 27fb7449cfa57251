nv_test(nv_fakeportal_test LABEL account SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_portal_test.cpp
  LIBS nv_fakeportal nv_exitserver nv_profiles neravel)
if(TARGET nv_fakeportal_test)
  target_compile_definitions(nv_fakeportal_test PRIVATE NV_FAKE_PORTAL="$<TARGET_FILE:nv_fake_portal>")
  add_dependencies(nv_fakeportal_test nv_fake_portal)
endif()
