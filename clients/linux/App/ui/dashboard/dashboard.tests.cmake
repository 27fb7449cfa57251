nv_test(nv_ui_status_texts_test LABEL ui-dashboard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_texts_test.cpp
  LIBS nv_ui_dashboard)
nv_test(nv_ui_dashboard_test LABEL ui-dashboard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dashboard_view_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_ui_dashboard nv_tasks_testing)

# The QML of the dashboard in a real X window (the runner starts its own Xvfb); it writes the
# screenshots for review into shots/ of the build directory.
if(NV_TESTS)
  nv_program(nv_ui_dashboard_quick_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dashboard_quick_test.cpp
    LIBS nv_ui_quick_runner nv_ui_dashboard nv_fakeportal Qt6::QuickTest xcb)
  target_include_directories(nv_ui_dashboard_quick_test PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(nv_ui_dashboard_quick_test PROPERTIES AUTOMOC ON)
  target_compile_definitions(nv_ui_dashboard_quick_test PRIVATE NV_SHOTS_DIR="${CMAKE_CURRENT_BINARY_DIR}/shots")
  add_test(NAME ui_tst_dashboard
    COMMAND nv_ui_dashboard_quick_test -input ${CMAKE_CURRENT_LIST_DIR}/quick/tst_dashboard.qml)
  set_tests_properties(ui_tst_dashboard PROPERTIES LABELS ui-dashboard TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/quick/lsan.supp")
endif()
