nv_test(nv_road_automatic_test LABEL auto-connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automatic_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
nv_test(nv_road_connect_test LABEL auto-connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing nv_platform_activation)
nv_test(nv_road_sign_in_test LABEL auto-connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_in_refresh_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
nv_test(nv_road_selection_test LABEL auto-connect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/selection_commands_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
nv_test(nv_road_host_test LABEL auto-connect TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_host_test.cpp LIBS nv_headless_road nv_dns)
