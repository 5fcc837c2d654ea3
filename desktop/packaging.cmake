# Installation and the Linux package (`make package`, CPack DEB).
#
# Layout: both programs and the application's `web` folder in lib/tevke, so that each
# program's WEB_ROOT (the `web` folder beside the program, links followed) resolves to
# lib/tevke/web; bin/ holds relative links to the programs. Windows and macOS layouts
# are described in PACKAGING.md.
if(WIN32 OR APPLE)
  return()
endif()

set(TEVKE_LIB_DIR lib/tevke)
install(TARGETS tevke tevke_app RUNTIME DESTINATION ${TEVKE_LIB_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${TEVKE_LIB_DIR}/web)
foreach(program tevke tevke_app)
  install(CODE "
    set(bin_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${bin_dir}\")
    file(CREATE_LINK ../${TEVKE_LIB_DIR}/${program} \"\${bin_dir}/${program}\" SYMBOLIC)
  ")
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/linux/tevke.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/linux/tevke.svg
        DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tevke)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tevke")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tevke: yerel IPTV oynatıcı sunucusu ve masaüstü uygulaması")
set(CPACK_PACKAGE_CONTACT "Tevke <tevke@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libcurl4, libssl3, zlib1g, libutf8proc2, libgtk-3-0")
# And every package whose shared libraries the programs link to, with the versions they
# need, as dpkg-shlibdeps reads them off the programs (FFmpeg's libraries and expat
# among them): a list kept by hand fell behind the libraries once already. WebKitGTK is
# loaded at run time, so it stays a recommendation.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without WebKitGTK the launcher falls back to the browser; xdg-open opens that. The
# window plays media through GStreamer: WebKitGTK's own package depends only on the base
# and good plugins (the latter with the PulseAudio sound output), so the H.264 parser and
# the H.264 and AAC decoders (bad, libav) are named here, with base and good for clarity.
# Recommends, like WebKitGTK itself, since only the window needs them; apt installs
# Recommends by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libwebkit2gtk-4.1-0, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, \
gstreamer1.0-plugins-bad, gstreamer1.0-libav, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Local server between a browser-based IPTV player and its sources.\n\
It serves the player, relays streams (HLS rewriting, seeking, per-channel headers)\n\
and pairs devices on the local network. `tevke` is the command-line server;\n\
`tevke_app` shows the player in its own window.")
include(CPack)
