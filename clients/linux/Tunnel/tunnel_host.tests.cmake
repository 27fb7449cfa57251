nv_test(nv_tunnel_resolver_test LABEL tunnel-host SOURCES resolver_config_test.cpp LIBS nv_tunnel_host)
