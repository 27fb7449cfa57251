nv_test(nv_controller_test LABEL controller
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_state_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guards_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_restore_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/status_sync_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_options_test.cpp
          $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_tasks_testing)
nv_test(nv_reserve_recovery_test LABEL reserve-recovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/preparation_callbacks_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reserve_switch_test.cpp
          $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_tasks_testing)
nv_test(nv_provider_status_test LABEL tunnel-status
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_status_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_tasks_testing)
