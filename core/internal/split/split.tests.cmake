nv_test(nv_split_addresses_test LABEL profiles SOURCES addresses_test.cpp LIBS nv_split_addresses)
nv_test(nv_split_alias_table_test LABEL policy SOURCES alias_table_test.cpp LIBS nv_split)
nv_test(nv_split_dns_test LABEL dns SOURCES dns_answer_test.cpp dns_recovery_test.cpp echo_test.cpp LIBS nv_split)
nv_fuzz(nv_split_dns_fuzz LABEL dns SOURCES dns_answer_fuzz.cpp LIBS nv_split
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/dns_fuzz_corpus)
