# Debian packages (./dev.sh package): libvelk-client1 (the shared library),
# libvelk-client-dev (its link, header, pkg-config and CMake files), velk,
# and velk-server with its unit, its example configuration and a system
# user. Installed under /usr. Each component description begins with its
# package's summary line.
set(VELK_PACKAGE_MAINTAINER "VELK developers <velk-dev@velk-project.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "${VELK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The unit and the configuration are placed at install time by the prefix
# the packager installs to, and /etc lies outside it.
set(CPACK_SET_DESTDIR ON)
# A package carries programs, not their debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library dev cli server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# velk's own library is found in the build tree while its dependencies are
# worked out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/VELK_Client)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(VELK_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/VELK_Server/dist/debian)

# Named for the soname, so that a future ABI gets a package beside it.
set(VELK_LIBRARY_PACKAGE libvelk-client${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${VELK_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${VELK_DEBIAN_DIR}/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "remote file service: client library\nThe shared library of the VELK client: drives, folders, uploads and\ndownloads with resume, through a proxy if asked.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelk-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS library)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "remote file service: client library, development files\nThe header, the link and the pkg-config and CMake files of the VELK\nclient library.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME velk)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_COMPONENT_CLI_DEPENDS library)
# velk --ssh runs ssh.
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS openssh-client)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "remote file service: command-line client\nEvery command of the VELK service, progress bars and resume.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME velk-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS passwd)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "remote file service: file server\nDrive letters mapped to local folders, users with salted PBKDF2 hashes,\nresumable transfers, a systemd unit.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${VELK_DEBIAN_DIR}/postinst ${VELK_DEBIAN_DIR}/prerm ${VELK_DEBIAN_DIR}/postrm
    ${VELK_DEBIAN_DIR}/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Every package's documentation folder holds the copyright and the
# changelog; the changelog's newest entry must be this version.
file(STRINGS ${VELK_DEBIAN_DIR}/changelog changelogTop LIMIT_COUNT 1)
set(debianVersion "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
if(NOT changelogTop MATCHES "^velk \\(${debianVersion}\\) ")
  message(FATAL_ERROR "${VELK_DEBIAN_DIR}/changelog does not begin with version ${debianVersion}")
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${VELK_DEBIAN_DIR}/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${VELK_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(velk_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(component library dev cli server)
  string(TOUPPER ${component} upper)
  install(FILES ${VELK_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${VELK_DOCROOT}/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
