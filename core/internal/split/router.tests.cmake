nv_test(nv_split_router_test LABEL router SOURCES router_test.cpp LIBS nv_split)
nv_test(nv_split_router_kernel_test LABEL router TIMEOUT 180 SOURCES router_kernel_test.cpp LIBS nv_split)
