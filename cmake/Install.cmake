# The program as a Linux desktop installs it (bin/lodrin comes from src/), and its Debian package.

install(FILES ${PROJECT_BINARY_DIR}/src/lodrin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The PNG sizes are rendered from the drawing (scripts/render-icons).
foreach(size 16 32 48 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${size}x${size}/lodrin.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/lodrin.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lodrin)

# Debian ships manual pages compressed.
configure_file(${PROJECT_SOURCE_DIR}/resources/lodrin.1.in ${PROJECT_BINARY_DIR}/lodrin.1 @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/lodrin.1.gz
    COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/lodrin.1
    DEPENDS ${PROJECT_BINARY_DIR}/lodrin.1 VERBATIM)
add_custom_target(lodrin_manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/lodrin.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/lodrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodrin)
set(CPACK_PACKAGE_VENDOR "Lodrin developers")
set(CPACK_PACKAGE_CONTACT "Lodrin developers <lodrin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simple FTP client for uploading a personal web site")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Lodrin keeps named profiles of a web site's host and directories, queues changed files\n"
    "(from the command line, a file manager's Open With, drag and drop or an open dialog)\n"
    "and uploads each into the remote directory that mirrors its place below the site's\n"
    "local top directory. Its window is in Japanese.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the binary's libraries (the X11 and icon plug-ins ship with
# libqt6gui6). The Japanese faces and Qt's Japanese dialogs are recommended: the window runs
# without them, with worse captions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-ipafont-gothic | fonts-vlgothic | fonts-noto-cjk, qt6-translations-l10n")
# No maintainer scripts: removing the package leaves each user's settings in their home.
include(CPack)
