# The installed layout (cmake --install, and the .deb made by CPack): the program in bin/,
# its read-only files in share/reelwright/ (found from the program's own location), a
# desktop launcher and an icon where desktops look for them. The workspace is made at the
# first start under $XDG_DATA_HOME/ReelWright/Library.
include(GNUInstallDirs)

install(PROGRAMS $<TARGET_FILE:${REELWRIGHT_INSTALLED_PROGRAM}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME reelwright)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/reelwright/web)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/runtime-downloads.json DESTINATION ${CMAKE_INSTALL_DATADIR}/reelwright/packaging)
# The built-in lite model runtime with its pinned npm packages (installed by scripts/bootstrap).
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/models/lite/node_modules)
  message(WARNING "models/lite/node_modules is missing: run scripts/bootstrap, or the installed program has no built-in models")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/models/lite/server.js ${CMAKE_SOURCE_DIR}/models/lite/image_facts.js
              ${CMAKE_SOURCE_DIR}/models/lite/package.json ${CMAKE_SOURCE_DIR}/models/lite/package-lock.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/reelwright/models/lite)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/models/lite/node_modules DESTINATION ${CMAKE_INSTALL_DATADIR}/reelwright/models/lite
        OPTIONAL PATTERN ".package-lock.json" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/reelwright.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/web/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME reelwright.svg)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/reelwright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME reelwright)
set(CPACK_PACKAGE_VENDOR "ReelWright")
set(CPACK_PACKAGE_CONTACT "ReelWright developers <reelwright@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Footage catalogue for video clips and photos on disks, cards and shares")
set(CPACK_PACKAGE_DESCRIPTION "ReelWright indexes video clips and photos on internal disks, USB drives, memory cards
and network shares without changing them, describes them with local models and finds
them by words or by meaning. The interface opens in a browser window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The libraries come from dpkg-shlibdeps; these are the programs it runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, libimage-exiftool-perl, nodejs, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium")
include(CPack)
