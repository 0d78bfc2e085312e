# `make install` (cmake --install build --prefix <prefix>) and the Debian package (cpack -G DEB).
# Layout: <prefix>/bin/tarn-monitor-desktop (the launcher) and tarn-monitor-desktop-gtk,
# <prefix>/lib/tarn-monitor/tarn-backend with its catalogue beside it, the desktop entry and the
# icon in the hicolor theme.
install(FILES "${CMAKE_SOURCE_DIR}/catalogue/models.json" DESTINATION lib/tarn-monitor/catalogue)
configure_file("${CMAKE_SOURCE_DIR}/packaging/tarn-monitor.desktop.in"
               "${CMAKE_BINARY_DIR}/packaging/${TARN_BUNDLE_IDENTIFIER}.desktop" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${TARN_BUNDLE_IDENTIFIER}.desktop" DESTINATION share/applications)
install(FILES "${CMAKE_SOURCE_DIR}/shell/config/icons/icon.png" DESTINATION share/icons/hicolor/512x512/apps
        RENAME tarn-monitor.png)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarn-monitor")
set(CPACK_PACKAGE_VERSION "${TARN_PRODUCT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tarn-Monitor")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop control room for AI API and coding-agent spend")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarn-Monitor developers <dev@tarnmonitor.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
# The shared libraries the programs link are found by dpkg-shlibdeps; the tools the shell runs
# are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lsof, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity")
include(CPack)
