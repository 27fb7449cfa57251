nv_test(nv_road_tunnel_start_test LABEL tunnel-start TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_start_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_host_rig nv_platform_activation nv_platform_opener nv_tasks_testing)
if(TARGET nv_road_tunnel_start_test)
  target_compile_definitions(nv_road_tunnel_start_test PRIVATE NV_HOST_VERSION="${PROJECT_VERSION}"
    NV_HOST_BUILD="${NV_BUILD_NUMBER}")
  add_dependencies(nv_road_tunnel_start_test neravel-tunnel nv_tunnel_client)
endif()
nv_test(nv_road_journal_test LABEL tunnel-start
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_fields_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_platform_activation nv_tasks_testing)
nv_test(nv_road_account_test LABEL tunnel-start
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_tasks_testing)
