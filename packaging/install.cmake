# Installing the way Linux desktops expect, and a Debian package through CPack:
#   bin/kelo-driftkeep
#   share/kelo-driftkeep/            logo.png, app_icon.ico (and credentials.json with -DKELO_CREDENTIALS_JSON)
#   share/applications/kelo-driftkeep.desktop
#   share/icons/hicolor/NxN/apps/kelo-driftkeep.png   the images inside app_icon.ico
#   share/doc/kelo-driftkeep/        copyright, changelog.Debian.gz, README.md
#   share/man/man1/kelo-driftkeep.1.gz
# Included from the top-level CMakeLists.txt after the program's targets.
include(GNUInstallDirs)

set(KELO_CREDENTIALS_JSON "" CACHE FILEPATH
  "The OAuth client file (credentials.json) to install with the program; empty: none is installed")
set(KELO_PACKAGE_MAINTAINER "Kelo Driftkeep maintainers <maintainers@kelo-driftkeep.example>" CACHE STRING
  "The Maintainer field of the Debian package")

set(KELO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KELO_ICON_SIZES 16 32 48 256)

install(TARGETS kelo-driftkeep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelo_program)

install(FILES ${PROJECT_SOURCE_DIR}/assets/logo.png ${PROJECT_SOURCE_DIR}/assets/app_icon.ico
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kelo-driftkeep COMPONENT kelo_resources)
if(KELO_CREDENTIALS_JSON)
  if(NOT EXISTS "${KELO_CREDENTIALS_JSON}" OR IS_DIRECTORY "${KELO_CREDENTIALS_JSON}")
    message(FATAL_ERROR "KELO_CREDENTIALS_JSON: no such file: ${KELO_CREDENTIALS_JSON}")
  endif()
  # An installed application's client file is not a secret (Google says as much); every user reads it.
  install(FILES "${KELO_CREDENTIALS_JSON}" DESTINATION ${CMAKE_INSTALL_DATADIR}/kelo-driftkeep
    RENAME credentials.json PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT kelo_credentials)
endif()

install(FILES ${KELO_PACKAGING_DIR}/kelo-driftkeep.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT kelo_resources)

# What every Debian package carries: the copyright file, the changelog and a manual page, the latter two
# compressed with gzip -9n (no name or time stamp, so the same sources give the same bytes). README goes
# along, since the program's messages point there.
set(KELO_DEBIAN_RELEASE 1)
file(STRINGS ${KELO_PACKAGING_DIR}/changelog KELO_CHANGELOG_TOP LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}-${KELO_DEBIAN_RELEASE}")
if(NOT KELO_CHANGELOG_TOP MATCHES "^kelo-driftkeep \\(${version_pattern}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is \"${KELO_CHANGELOG_TOP}\"; "
    "add one for ${PROJECT_VERSION}-${KELO_DEBIAN_RELEASE} at the top")
endif()
find_program(KELO_GZIP gzip REQUIRED)
set(KELO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kelo-driftkeep)
set(KELO_GZIPPED)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
function(kelo_gzip source target)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${target}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${KELO_GZIP} ${source}
      ${PROJECT_BINARY_DIR}/packaging/${target}
    DEPENDS ${source} VERBATIM)
  set(KELO_GZIPPED ${KELO_GZIPPED} ${PROJECT_BINARY_DIR}/packaging/${target} PARENT_SCOPE)
endfunction()
kelo_gzip(${KELO_PACKAGING_DIR}/changelog changelog.Debian.gz)
add_custom_target(kelo_docs ALL DEPENDS ${KELO_GZIPPED})
install(FILES ${KELO_PACKAGING_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KELO_DOC_DIR} COMPONENT kelo_resources)
# The manual page names the installed paths, so it is made for the prefix at install time.
install(CODE "
  set(KELO_MAN_TEMPLATE \"${KELO_PACKAGING_DIR}/kelo-driftkeep.1.in\")
  set(KELO_MAN_WORK \"${PROJECT_BINARY_DIR}/packaging/man\")
  set(KELO_VERSION \"${PROJECT_VERSION}\")
  set(KELO_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(KELO_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${KELO_PACKAGING_DIR}/install_man_page.cmake\")
  " COMPONENT kelo_resources)

# The icon theme wants one PNG per size; they are taken out of the .ico at build time.
add_executable(kelo_icon_png ${KELO_PACKAGING_DIR}/icon_png.cpp)
target_link_libraries(kelo_icon_png PRIVATE kelo_ui)
set(KELO_ICON_PNGS)
foreach(size ${KELO_ICON_SIZES})
  set(png ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}/kelo-driftkeep.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}
    COMMAND kelo_icon_png ${PROJECT_SOURCE_DIR}/assets/app_icon.ico ${size} ${png}
    DEPENDS kelo_icon_png ${PROJECT_SOURCE_DIR}/assets/app_icon.ico
    COMMENT "Icon ${size}x${size} from app_icon.ico")
  list(APPEND KELO_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    COMPONENT kelo_resources)
endforeach()
add_custom_target(kelo_icons ALL DEPENDS ${KELO_ICON_PNGS})

# `cmake --build . --target uninstall` takes away what `cmake --install` put in place from this folder.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DKELO_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    -P ${KELO_PACKAGING_DIR}/uninstall.cmake
  COMMENT "Removing the files listed in install_manifest.txt" VERBATIM)

# cpack -G DEB in the build folder gives kelo-driftkeep_VERSION-RELEASE_ARCH.deb.
set(CPACK_PACKAGE_NAME kelo-driftkeep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelo Driftkeep")
set(CPACK_PACKAGE_CONTACT "${KELO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Backs up one folder to your own Google Drive")
# The long description: lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION "Kelo Driftkeep lives in the notification area and uploads the files of one
folder to your Google Drive, on a timer or when you ask, into folders named
for each file's modification date. Files that have not changed since the last
run are skipped; subfolders are not backed up.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kelo-driftkeep)
set(CPACK_COMPONENTS_ALL kelo_program kelo_resources kelo_credentials)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELO_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps: the packages (and least versions) of the libraries the program links.
# libcurl is loaded only while the program talks to the network, libcrypto (in libssl3) only when it
# hashes or encrypts and libsecret at the first keyring call, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libssl3 (>= 3.0.0), libsecret-1-0 (>= 0.20)")
# xdg-open starts the browser for the sign-in; the window's texts want a sans-serif and a colour emoji font.
# GNOME shows notification-area icons only with the AppIndicator extension; the other desktops have a host
# of their own, and with one of them installed apt does not pull in GNOME Shell for the extension.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-dejavu-core, fonts-noto-color-emoji | fonts-symbola, \
gnome-shell-extension-appindicator | plasma-workspace | xfce4-panel | lxqt-panel | cinnamon | mate-panel")
# The token's key is kept in a Secret Service keyring when one runs; updates are installed through PackageKit.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, packagekit")
include(CPack)
