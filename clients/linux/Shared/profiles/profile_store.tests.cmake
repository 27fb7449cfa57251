nv_test(nv_profile_records_test LABEL profile-store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/saved_profile_test.cpp ${CMAKE_CURRENT_LIST_DIR}/profile_documents_test.cpp
  LIBS nv_profiles)
