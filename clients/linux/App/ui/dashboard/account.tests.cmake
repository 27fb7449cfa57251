# The top-up sheet, the account panel and the server list: their state over the real controller
# and the fake portal, and their QML in a real X window.
nv_test(nv_ui_account_test LABEL ui-account
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_sheets_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_ui_dashboard nv_tasks_testing nv_fakeportal)

# The sheets in a real X window (the runner starts its own Xvfb) under a Russian locale; it
# writes the screenshots for review into account-shots/ of the build directory.
if(NV_TESTS)
  nv_program(nv_ui_account_quick_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_quick_test.cpp
    LIBS nv_ui_quick_runner nv_ui_dashboard nv_fakeportal Qt6::QuickTest xcb)
  target_include_directories(nv_ui_account_quick_test PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(nv_ui_account_quick_test PROPERTIES AUTOMOC ON)
  target_compile_definitions(nv_ui_account_quick_test PRIVATE NV_SHOTS_DIR="${CMAKE_CURRENT_BINARY_DIR}/account-shots")
  add_test(NAME ui_tst_account
    COMMAND nv_ui_account_quick_test -input ${CMAKE_CURRENT_LIST_DIR}/quick/tst_account.qml)
  set_tests_properties(ui_tst_account PROPERTIES LABELS ui-account TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/quick/lsan.supp")
endif()
