nv_test(nv_controller_test LABEL controller
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_state_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guards_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_restore_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/status_sync_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_options_test.cpp
          $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_controller nv_tasks_testing)
