# What `cmake --install` places, as a Linux desktop program is laid out: the application and the
# engine library beside it, the tunnel host with its systemd unit (installed, not enabled), the
# desktop entry and the application's icon.
include(GNUInstallDirs)

# The engine library is found beside the programs; BoringSSL's own path stays from the link.
set(_nv_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS neravel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/neravel)
set_target_properties(nv_neravel PROPERTIES INSTALL_RPATH "${_nv_rpath}")
install(TARGETS nv_neravel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET neravel-tunnel)
  set_target_properties(neravel-tunnel PROPERTIES INSTALL_RPATH "${_nv_rpath}")
  install(TARGETS neravel-tunnel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  # The unit names the program where this install puts it (also under --prefix).
  install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/clients/linux/Tunnel/neravel-tunnel.service\" unit)
    string(REPLACE \"@PROGRAM@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/neravel-tunnel\" unit \"\${unit}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/install/neravel-tunnel.service\" \"\${unit}\")")
  install(FILES ${PROJECT_BINARY_DIR}/install/neravel-tunnel.service DESTINATION lib/systemd/system)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/clients/linux/App/entry/neravel.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/clients/linux/App/ui/design/brand/BrandIcon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME neravel.svg)
