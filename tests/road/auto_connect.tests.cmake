nv_test(nv_road_automatic_test LABEL auto-connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automatic_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
nv_test(nv_road_connect_test LABEL auto-connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing nv_platform_activation)
