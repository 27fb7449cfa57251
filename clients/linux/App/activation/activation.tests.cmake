nv_test(nv_activation_test LABEL tunnel-host
  SOURCES system_extension_activation_test.cpp
  LIBS nv_activation nv_platform_activation)
nv_test(nv_activation_task_test LABEL tunnel-host
  SOURCES activation_task_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_activation nv_platform_activation nv_tasks_testing)
