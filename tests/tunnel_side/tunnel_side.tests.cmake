nv_test(nv_recovery_test LABEL reserve-recovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_fakeportal nv_platform_activation nv_tasks_testing)
