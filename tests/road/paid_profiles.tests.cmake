nv_test(nv_road_paid_profiles_test LABEL paid-profiles
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paid_profiles_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
nv_test(nv_road_catalogue_test LABEL paid-profiles
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
