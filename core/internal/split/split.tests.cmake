nv_test(nv_split_alias_table_test LABEL policy SOURCES alias_table_test.cpp LIBS nv_split)
nv_test(nv_split_echo_test LABEL dns SOURCES echo_test.cpp LIBS nv_split)
