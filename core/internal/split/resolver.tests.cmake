nv_test(nv_split_resolver_test LABEL dns SOURCES resolver_test.cpp LIBS nv_split nv_testsupport)
nv_fuzz(nv_split_resolver_fuzz LABEL dns SOURCES resolver_fuzz.cpp LIBS nv_split
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/resolver_fuzz_corpus)
