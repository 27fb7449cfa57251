nv_test(nv_vpn_settings_test LABEL tunnel-host
  SOURCES vpn_settings_test.cpp
  LIBS nv_vpn_settings)
