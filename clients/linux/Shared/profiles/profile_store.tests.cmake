nv_test(nv_profile_records_test LABEL profile-store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/saved_profile_test.cpp ${CMAKE_CURRENT_LIST_DIR}/profile_documents_test.cpp
  LIBS nv_profiles)

if(NV_TESTS)
  nv_program(nv_secret_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helper/secret_helper.cpp LIBS nv_profiles)
endif()
nv_test(nv_profile_store_test LABEL profile-store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_store_test.cpp
  LIBS nv_profiles)
if(TARGET nv_profile_store_test)
  target_compile_definitions(nv_profile_store_test PRIVATE NV_SECRET_HELPER="$<TARGET_FILE:nv_secret_helper>")
  add_dependencies(nv_profile_store_test nv_secret_helper)
endif()

nv_fuzz(nv_profile_documents_fuzz LABEL profile-store SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_documents_fuzz.cpp
  LIBS nv_profiles CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
