# Runs at install time, so that the unit names the prefix the files really
# go to (cmake --install --prefix, or /usr in a package): the example
# configuration goes to that prefix's configuration folder (/etc for /usr)
# and the unit points at it, at the program and at the documentation.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VELK_CONFIG_DIR /etc/velk-server)
else()
  set(VELK_CONFIG_DIR ${CMAKE_INSTALL_PREFIX}/etc/velk-server)
endif()
set(VELK_BIN_DIR ${CMAKE_INSTALL_PREFIX}/${VELK_BINDIR})
set(VELK_DOC_DIR ${CMAKE_INSTALL_PREFIX}/${VELK_DOCDIR})
configure_file(${VELK_DIST_DIR}/velk-server.service.in ${VELK_STAGE_DIR}/velk-server.service @ONLY)
file(INSTALL ${VELK_STAGE_DIR}/velk-server.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
file(INSTALL ${VELK_DIST_DIR}/velk-server.conf DESTINATION ${VELK_CONFIG_DIR})
