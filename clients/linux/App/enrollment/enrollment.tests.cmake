nv_test(nv_enrollment_client_test LABEL import-enroll
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/enrollment_endpoint_test.cpp ${CMAKE_CURRENT_LIST_DIR}/enrollment_client_test.cpp
          $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_app_enrollment nv_tasks_testing nv_testsupport nv_selection_testing)
