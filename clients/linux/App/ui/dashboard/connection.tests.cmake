nv_test(nv_ui_connection_panel_test LABEL ui-connection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_panel_test.cpp
  LIBS nv_ui_dashboard)

# The panels and sheets in a real X window (the runner starts its own Xvfb) over the real
# controller and the fake portal; as root the screenshot run also starts the real tunnel host.
# Screenshots for review go into connection-shots/ of the build directory.
if(NV_TESTS)
  nv_program(nv_ui_connection_quick_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_quick_test.cpp
    LIBS nv_ui_quick_runner nv_ui_dashboard nv_fakeportal nv_host_rig Qt6::QuickTest xcb)
  target_include_directories(nv_ui_connection_quick_test PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(nv_ui_connection_quick_test PROPERTIES AUTOMOC ON)
  target_compile_definitions(nv_ui_connection_quick_test PRIVATE NV_SHOTS_DIR="${CMAKE_CURRENT_BINARY_DIR}/connection-shots")
  add_dependencies(nv_ui_connection_quick_test neravel-tunnel)
  foreach(_t signin connection)
    add_test(NAME ui_tst_${_t}
      COMMAND nv_ui_connection_quick_test -input ${CMAKE_CURRENT_LIST_DIR}/quick/tst_${_t}.qml)
    set_tests_properties(ui_tst_${_t} PROPERTIES LABELS ui-connection TIMEOUT 400
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/quick/lsan.supp")
  endforeach()
endif()
