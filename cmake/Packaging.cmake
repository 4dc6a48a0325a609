# Installation and the Debian package: the window, the command line, the simulator, their
# manual pages, the command line's bash completion, a desktop entry, icons and AppStream
# metadata, and the Debian documentation files. The package's dependencies are Debian's
# Qt and Samba client libraries, libarchive and OpenSSL's libcrypto (release bundles),
# found by dpkg-shlibdeps, and Qt's SQLite driver, loaded at run time.
set(MORVEX_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(MORVEX_APPSTREAM_ID invalid.morvex.Morvex)

install(FILES ${MORVEX_PACKAGING}/morvex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${MORVEX_PACKAGING}/morvex.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 64 128)
  install(FILES ${MORVEX_PACKAGING}/morvex-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME morvex.png)
endforeach()
install(FILES ${MORVEX_PACKAGING}/morvex.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo RENAME ${MORVEX_APPSTREAM_ID}.metainfo.xml)
install(FILES ${MORVEX_PACKAGING}/completion/morvex-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Manual pages and the Debian changelog are kept as text and installed compressed the way
# Debian wants them: gzip -9 without a name or time stamp (-n), so that builds repeat.
set(MORVEX_GZIPPED)
function(morvex_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND gzip -9n -c ${source} > ${output}
                     DEPENDS ${source}
                     COMMENT "Compressing ${source}" VERBATIM)
  set(MORVEX_GZIPPED ${MORVEX_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
foreach(page morvex morvex-cli morvex-devsim)
  morvex_gzip(${MORVEX_PACKAGING}/man/${page}.1 ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
morvex_gzip(${MORVEX_PACKAGING}/changelog.Debian ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.Debian.gz)
morvex_gzip(${PROJECT_SOURCE_DIR}/docs/json.md ${CMAKE_CURRENT_BINARY_DIR}/doc/json.md.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man ${CMAKE_CURRENT_BINARY_DIR}/doc)
add_custom_target(morvex_packaging_files ALL DEPENDS ${MORVEX_GZIPPED})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.Debian.gz ${MORVEX_PACKAGING}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The JSON lines contract of morvex-cli, for the scripts that read it.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/json.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${MORVEX_PACKAGING}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME morvex)

# The Ansible collection morvex.device, built with ansible-galaxy (no network: it only packs
# the folder) and installed unpacked where ansible-core looks by default. The collection's
# version is the project's.
set(MORVEX_COLLECTION_SOURCE ${PROJECT_SOURCE_DIR}/ansible/ansible_collections/morvex/device)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVEX_COLLECTION_SOURCE}/galaxy.yml)
file(STRINGS ${MORVEX_COLLECTION_SOURCE}/galaxy.yml MORVEX_COLLECTION_VERSION REGEX "^version:")
if(NOT MORVEX_COLLECTION_VERSION STREQUAL "version: ${PROJECT_VERSION}")
  message(FATAL_ERROR "ansible/ansible_collections/morvex/device/galaxy.yml has ${MORVEX_COLLECTION_VERSION}, "
                      "the project ${PROJECT_VERSION}")
endif()
find_program(MORVEX_ANSIBLE_GALAXY ansible-galaxy)
if(MORVEX_ANSIBLE_GALAXY)
  set(collection_out ${CMAKE_CURRENT_BINARY_DIR}/ansible)
  set(collection_tar ${collection_out}/morvex-device-${PROJECT_VERSION}.tar.gz)
  set(collection_root ${collection_out}/unpacked)
  file(GLOB_RECURSE collection_files CONFIGURE_DEPENDS ${MORVEX_COLLECTION_SOURCE}/*)
  list(FILTER collection_files EXCLUDE REGEX "/(tests|__pycache__|\\.pytest_cache)/")
  add_custom_command(OUTPUT ${collection_tar}
                     COMMAND ${CMAKE_COMMAND} -E env ANSIBLE_HOME=${collection_out}/home ANSIBLE_NOCOLOR=1
                             ${MORVEX_ANSIBLE_GALAXY} collection build --force --output-path ${collection_out}
                             ${MORVEX_COLLECTION_SOURCE} > ${collection_out}/build.log
                     COMMAND ${CMAKE_COMMAND} -E rm -rf ${collection_root}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${collection_root}
                     COMMAND ${CMAKE_COMMAND} -E chdir ${collection_root} ${CMAKE_COMMAND} -E tar xzf ${collection_tar}
                     DEPENDS ${collection_files}
                     COMMENT "Building the Ansible collection morvex.device" VERBATIM)
  add_custom_target(morvex_ansible_collection ALL DEPENDS ${collection_tar})
  install(DIRECTORY ${collection_root}/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/morvex/device)
else()
  message(STATUS "ansible-galaxy not found (Debian package ansible-core): the package leaves out the Ansible collection")
endif()

# `cmake --install` and cpack take what the build made; they do not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "Morvex developers <dev@morvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for the multi-part video device")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Morvex loads firmware images into a multi-part video device: its main\n"
    "microcontroller, the secondary microcontrollers, the FPGA, the EDID store,\n"
    "the two video chips and the network module. The image's file name says\n"
    "which part it is for. The device is reached over a serial port (a framed\n"
    "stop-and-wait protocol; USB adapters run in low-latency mode) or over the\n"
    "network (the device's SMB share and a load command). The firmware version\n"
    "can be read back.\n"
    "\n"
    "The package holds the window (morvex), the same loader for scripts with\n"
    "JSON output (morvex-cli) and a simulated device for trying both without\n"
    "hardware (morvex-devsim).")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries dpkg-shlibdeps finds: what Qt loads at run time. The history needs
# Qt's SQLite driver, which Debian's libqt5sql5 only recommends (a server or a container
# installed without recommended packages would have none). The window's platform plug-ins
# come with libqt5gui5, which the window links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5sql5-sqlite")
# The file dialog's caption is in Chinese: without a font with those glyphs it shows boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
# morvex-devsim --smbd starts Samba's server; the Ansible collection runs under ansible-core.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "samba, ansible-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
