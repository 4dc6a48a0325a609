# Installation and the Debian package: the window, the command line, the simulator, a
# desktop entry and an icon. The package's dependencies are Debian's Qt and Samba client
# libraries.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/morvex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/morvex.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Morvex developers <dev@morvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware loader for the multi-part video device")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Samba's client library is loaded only when a share session opens, so dpkg-shlibdeps
# cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsmbclient")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
