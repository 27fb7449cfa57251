nv_test(nv_activation_test LABEL tunnel-host
  SOURCES system_extension_activation_test.cpp
  LIBS nv_activation nv_platform_activation)
