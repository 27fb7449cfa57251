nv_test(nv_headless_test LABEL controller
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_headless nv_tasks_testing)
if(TARGET nv_headless_test)
  target_compile_definitions(nv_headless_test PRIVATE NV_NERAVEL="$<TARGET_FILE:nv_neravel>")
  add_dependencies(nv_headless_test nv_neravel)
endif()
