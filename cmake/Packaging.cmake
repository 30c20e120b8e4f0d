# Debian packages (./dev.sh package): the library with its headers and its
# pkg-config and CMake files, velk, and velk-server with its unit, its
# example configuration and a system user. Installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VELK developers <velk-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VELK remote file service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The unit and the configuration are placed at install time by the prefix
# the packager installs to, and /etc lies outside it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library cli server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# velk's own library is found in the build tree while its dependencies are
# worked out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/VELK_Client)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvelk-client)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "VELK remote file service: client library\n The shared library, its public header and its pkg-config and CMake files.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME velk)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_COMPONENT_CLI_DEPENDS library)
# velk --ssh runs ssh.
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS openssh-client)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "VELK remote file service: command-line client\n Every command of the service, progress bars and resume.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME velk-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS passwd)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "VELK remote file service: file server\n Drive letters mapped to local folders, users with salted PBKDF2 hashes,\n resumable transfers, a systemd unit.")
set(VELK_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/VELK_Server/dist/debian)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${VELK_DEBIAN_DIR}/postinst ${VELK_DEBIAN_DIR}/prerm ${VELK_DEBIAN_DIR}/postrm
    ${VELK_DEBIAN_DIR}/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
