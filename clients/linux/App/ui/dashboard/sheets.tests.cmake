# The import, journal, help and profile sheets: file reading and the profile rows without a
# window, then the sheets in a real X window over the real controller, journal and host channel;
# that runner writes the screenshots for review into sheet-shots/ of the build directory.
nv_test(nv_ui_sheets_test LABEL ui-sheets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheets_test.cpp $<TARGET_OBJECTS:nv_tasks_main>
  LIBS nv_ui_dashboard nv_tasks_testing)

if(NV_TESTS)
  nv_program(nv_ui_sheets_quick_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheets_quick_test.cpp
    LIBS nv_ui_quick_runner nv_ui_dashboard nv_fakeportal Qt6::QuickTest xcb)
  target_include_directories(nv_ui_sheets_quick_test PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(nv_ui_sheets_quick_test PROPERTIES AUTOMOC ON)
  target_compile_definitions(nv_ui_sheets_quick_test PRIVATE NV_SHOTS_DIR="${CMAKE_CURRENT_BINARY_DIR}/sheet-shots"
                             NV_CHANNEL_HOST="$<TARGET_FILE:nv_channel_host>")
  add_dependencies(nv_ui_sheets_quick_test nv_channel_host)
  foreach(stem tst_import_sheet tst_journal_sheet tst_help_panel tst_profile_details)
    add_test(NAME ui_${stem}
      COMMAND nv_ui_sheets_quick_test -input ${CMAKE_CURRENT_LIST_DIR}/quick/${stem}.qml)
    set_tests_properties(ui_${stem} PROPERTIES LABELS ui-sheets TIMEOUT 300
      # Whole stacks, so the suppressions can name the file dialog's frames.
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/quick/sheets_lsan.supp:fast_unwind_on_malloc=0")
  endforeach()
endif()
