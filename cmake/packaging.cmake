# What an installed Vexa Node consists of, and the packages made from it with CPack: a Debian
# package on Linux, the application bundle in a disk image on macOS. `scripts/package` builds
# the pieces and runs cpack; the package file is named as the self-update fetches it
# ("linux_<environment>.deb", "darwin_<environment>.dmg").
#
# Only the program and what the desktop needs around it are installed: the test programs,
# benchmarks and static libraries have no install rules. Included at the end of the top-level
# CMakeLists.txt, once every target exists.
if(NOT TARGET vexa-node OR NOT TARGET vx_shell_icongen)
  # The sanitizer builds leave the desktop shell out: nothing to package there.
  return()
endif()

# "v3.6.6" -> "3.6.6". A pre-release "v3.7.0-rc.1" becomes "3.7.0~rc.1", which Debian orders
# before "3.7.0" as semantic versioning does.
string(REGEX REPLACE "^v" "" VEXA_VERSION_NUMBER "${VEXA_VERSION}")
string(REGEX REPLACE "^([0-9.]+)-" "\\1~" VEXA_PACKAGE_VERSION "${VEXA_VERSION_NUMBER}")
set(VEXA_PACKAGE_MAINTAINER "Vexa Node developers <node@vexa.network>"
    CACHE STRING "Maintainer named in the packages")

# cpack installs what the rules below name and nothing else: scripts/package builds those targets
# (vexa-node, vexa_package_files) rather than the whole tree with its tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VEXA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
# Installed folders are 0755 whatever the umask of the machine that made the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME vexa-node)
set(CPACK_PACKAGE_VENDOR "Vexa Network")
set(CPACK_PACKAGE_VERSION ${VEXA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://vexa.network")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "this computer as a node of the Vexa network")
# The extended description, wrapped for the package manager's 80 columns (CPack keeps lines as
# they are; an empty line separates paragraphs).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Vexa Node keeps a local single-server Kubernetes (k3s) cluster running\n"
  "inside Docker, installs the node operator into it and runs the workloads\n"
  "its owner enabled for the Vexa network. It follows the commands of the\n"
  "network's backend, keeps local caching proxies of the public container\n"
  "registries, and shows and controls all of it from a menu in the system\n"
  "tray.\n"
  "\n"
  "On a machine without a desktop it runs as a systemd user service\n"
  "(vexa-node.service).")
set(CPACK_STRIP_FILES ON)
# Only the package: no source archive.
set(CPACK_SOURCE_GENERATOR "")

if(APPLE)
  # ---- macOS: an application bundle in a disk image. Written for a Mac; see README, "Packages".
  set(VEXA_BUNDLE_NAME "Vexa Node")
  set(VEXA_ICNS ${VEXA_PACKAGING_DIR}/vexa-node.icns)
  set(VEXA_ICONSET ${VEXA_PACKAGING_DIR}/vexa-node.iconset)
  add_custom_command(
    OUTPUT ${VEXA_ICNS}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VEXA_ICONSET}
    COMMAND vx_shell_icongen --iconset ${VEXA_ICONSET}
    COMMAND iconutil --convert icns --output ${VEXA_ICNS} ${VEXA_ICONSET}
    DEPENDS vx_shell_icongen
    COMMENT "Drawing the application icon (icns)"
    VERBATIM)
  add_custom_target(vexa_package_files DEPENDS ${VEXA_ICNS})
  add_dependencies(vexa-node vexa_package_files)
  # The icon travels in the bundle's Resources folder.
  target_sources(vexa-node PRIVATE ${VEXA_ICNS})
  set_source_files_properties(${VEXA_ICNS} PROPERTIES GENERATED TRUE
                              MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(vexa-node PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME "${VEXA_BUNDLE_NAME}"
    MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
    MACOSX_BUNDLE_GUI_IDENTIFIER "com.vexa.node"
    MACOSX_BUNDLE_BUNDLE_NAME "${VEXA_BUNDLE_NAME}"
    MACOSX_BUNDLE_BUNDLE_VERSION "${VEXA_VERSION_NUMBER}"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${VEXA_VERSION_NUMBER}"
    MACOSX_BUNDLE_ICON_FILE vexa-node.icns
    MACOSX_BUNDLE_COPYRIGHT "Vexa Network")

  install(TARGETS vexa-node BUNDLE DESTINATION .)
  # Qt's frameworks and plugins, and every other library that is not part of macOS, copied into
  # the bundle (macdeployqt).
  find_package(Qt6 REQUIRED COMPONENTS Core Widgets)
  qt_generate_deploy_app_script(TARGET vexa-node OUTPUT_SCRIPT vexa_deploy_script
                                NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT ${vexa_deploy_script})

  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_PACKAGE_FILE_NAME "darwin_${VEXA_ENVIRONMENT}")
  set(CPACK_DMG_VOLUME_NAME "${VEXA_BUNDLE_NAME}")
  set(CPACK_DMG_FORMAT UDZO)
  # The bundle is signed in CPack's staging folder before the image is made, when
  # VEXA_MACOS_SIGN_IDENTITY names an identity (packaging/macos/sign).
  set(CPACK_VEXA_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_VEXA_BUNDLE "${VEXA_BUNDLE_NAME}.app")
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/macos/sign_staged_bundle.cmake)
else()
  # ---- Linux: a Debian package.
  # The application icon in the sizes of the hicolor theme and as SVG.
  set(VEXA_ICONS_DIR ${VEXA_PACKAGING_DIR}/icons)
  set(VEXA_ICONS_STAMP ${VEXA_ICONS_DIR}/hicolor/scalable/apps/vexa-node.svg)
  add_custom_command(
    OUTPUT ${VEXA_ICONS_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VEXA_ICONS_DIR}
    COMMAND vx_shell_icongen --hicolor ${VEXA_ICONS_DIR}
    DEPENDS vx_shell_icongen
    COMMENT "Drawing the application icon (hicolor theme)"
    VERBATIM)
  # Debian keeps the changelog compressed, without a time stamp in the gzip header. The package
  # is native (made here from our own sources, no Debian revision), hence changelog.gz.
  set(VEXA_CHANGELOG_GZ ${VEXA_PACKAGING_DIR}/changelog.gz)
  add_custom_command(
    OUTPUT ${VEXA_CHANGELOG_GZ}
    COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh
            ${PROJECT_SOURCE_DIR}/packaging/linux/changelog ${VEXA_CHANGELOG_GZ}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  set(VEXA_MANPAGE_GZ ${VEXA_PACKAGING_DIR}/vexa-node.1.gz)
  add_custom_command(
    OUTPUT ${VEXA_MANPAGE_GZ}
    COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh
            ${PROJECT_SOURCE_DIR}/packaging/linux/vexa-node.1 ${VEXA_MANPAGE_GZ}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/vexa-node.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(vexa_package_files
                    DEPENDS ${VEXA_ICONS_STAMP} ${VEXA_CHANGELOG_GZ} ${VEXA_MANPAGE_GZ})

  install(TARGETS vexa-node RUNTIME DESTINATION bin)
  install(FILES packaging/linux/vexa-node.desktop DESTINATION share/applications)
  install(DIRECTORY ${VEXA_ICONS_DIR}/hicolor DESTINATION share/icons
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  install(FILES packaging/linux/vexa-node.service DESTINATION lib/systemd/user)
  install(FILES ${VEXA_MANPAGE_GZ} DESTINATION share/man/man1)
  install(FILES packaging/linux/copyright ${VEXA_CHANGELOG_GZ} DESTINATION share/doc/vexa-node)
  # Command-line completion of "vexa-node ctl", once that command exists.
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/completion/vexa-node.bash)
    install(FILES packaging/completion/vexa-node.bash DESTINATION share/bash-completion/completions
            RENAME vexa-node)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME "linux_${VEXA_ENVIRONMENT}.deb")
  # The summary goes in front of it as the first line.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: computed by dpkg-shlibdeps from the libraries the program links.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The node runs its cluster in Docker; xdg-open opens the dashboard, the logs and updates.
  # Neither is needed to install or start the program.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | docker-ce, xdg-utils")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()

include(CPack)

# The package checks (clean Debian root, self-update against the test world) need a package and
# root; the presets that run them turn them on (scripts/test, stage "packages").
option(VEXA_PACKAGE_TESTS "Register the tests labelled package" OFF)
if(VEXA_PACKAGE_TESTS)
  add_subdirectory(tests/package)
endif()
