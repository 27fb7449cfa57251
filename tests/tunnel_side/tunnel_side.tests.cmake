nv_test(nv_recovery_test LABEL reserve-recovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_platform_activation nv_tasks_testing)
nv_test(nv_reserve_recovery_host_test LABEL reserve-recovery TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reserve_recovery_host_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_headless nv_fakeportal nv_host_rig nv_platform_activation nv_platform_opener nv_tasks_testing)
if(TARGET nv_reserve_recovery_host_test)
  target_compile_definitions(nv_reserve_recovery_host_test PRIVATE NV_HOST_VERSION="${PROJECT_VERSION}"
    NV_HOST_BUILD="${NV_BUILD_NUMBER}")
  add_dependencies(nv_reserve_recovery_host_test neravel-tunnel)
endif()
nv_test(nv_status_host_test LABEL tunnel-status TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_host_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_headless nv_fakeportal nv_host_rig nv_platform_activation nv_platform_opener nv_tasks_testing)
if(TARGET nv_status_host_test)
  target_compile_definitions(nv_status_host_test PRIVATE NV_HOST_VERSION="${PROJECT_VERSION}"
    NV_HOST_BUILD="${NV_BUILD_NUMBER}")
  add_dependencies(nv_status_host_test neravel-tunnel)
endif()
