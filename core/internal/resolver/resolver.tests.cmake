# The tests build their alias tables with the router's AddressTable.
nv_test(nv_resolver_test LABEL dns SOURCES resolver_test.cpp LIBS nv_resolver nv_split nv_testsupport)
nv_fuzz(nv_resolver_fuzz LABEL dns SOURCES resolver_fuzz.cpp LIBS nv_resolver nv_split
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/resolver_fuzz_corpus)
nv_test(nv_resolver_dns_test LABEL dns SOURCES dns_answer_test.cpp dns_recovery_test.cpp LIBS nv_resolver nv_split)
nv_fuzz(nv_resolver_dns_fuzz LABEL dns SOURCES dns_answer_fuzz.cpp LIBS nv_resolver
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/dns_fuzz_corpus)
