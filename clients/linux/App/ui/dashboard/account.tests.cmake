# The top-up sheet, the account panel and the server list: their state over the real controller
# and the fake portal, and their QML in a real X window.
nv_test(nv_ui_account_test LABEL ui-account
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_sheets_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_ui_dashboard nv_tasks_testing nv_fakeportal)
