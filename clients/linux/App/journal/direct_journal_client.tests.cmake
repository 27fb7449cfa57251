nv_test(nv_journal_puller_test LABEL journal-channel
  SOURCES direct_journal_client_test.cpp
  LIBS nv_app_journal)

# The tunnel host of the process tests; they run it under the name "neravel-tunnel".
nv_program(nv_channel_host SOURCES helper/channel_host.cpp LIBS nv_journal nv_platform_tunnel)
nv_test(nv_journal_channel_process_test LABEL journal-channel
  SOURCES channel_process_test.cpp
  LIBS nv_app_journal)
if(TARGET nv_journal_channel_process_test)
  target_compile_definitions(nv_journal_channel_process_test PRIVATE NV_CHANNEL_HOST="$<TARGET_FILE:nv_channel_host>")
  add_dependencies(nv_journal_channel_process_test nv_channel_host)
endif()
