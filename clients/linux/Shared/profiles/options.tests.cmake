if(NV_TESTS)
  # A second process linked like the tunnel host, for the tests that seal in one process and open in another.
  nv_program(nv_sealed_options_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helper/sealed_options_helper.cpp
    LIBS nv_profiles)
endif()

nv_test(nv_tunnel_options_test LABEL tunnel-options
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automatic_binding_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tunnel_status_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/direct_tunnel_profile_test.cpp
  LIBS nv_profiles)
if(TARGET nv_tunnel_options_test)
  target_compile_definitions(nv_tunnel_options_test PRIVATE NV_SEALED_OPTIONS_HELPER="$<TARGET_FILE:nv_sealed_options_helper>")
  add_dependencies(nv_tunnel_options_test nv_sealed_options_helper)
endif()

nv_fuzz(nv_tunnel_status_fuzz LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_status_fuzz.cpp
  LIBS nv_profiles CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/status)
nv_fuzz(nv_open_fuzz LABEL tunnel-options SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_fuzz.cpp
  LIBS nv_profiles CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/open)
