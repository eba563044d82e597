# Installation (make install) and the Debian package (make deb, through CPack).
#
# The binaries go to bin/, the unit to the system's unit directory, the documentation to
# share/doc/planvora-server. The package adds the maintainer scripts, which create the service's
# system user and enable the unit as debhelper's snippets would.
include(GNUInstallDirs)

install(TARGETS planvora-server planvora-db planvora-ws RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the executable where this installation puts it, and the prefix is only known
# when installing (cmake --install --prefix, or the package's /usr), so the unit is written then.
# It is written straight to its place, so that two installs from one build tree (a package
# and a staged install) never share a file on the way. Under DESTDIR (and in the package, staged
# through it) the unit still names the final path.
install(CODE "
    set(PV_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/planvora-server\")
    set(pv_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/planvora-server.service\")
    message(STATUS \"Installing: \${pv_unit}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/planvora-server.service.in\" \"\${pv_unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pv_unit}\")
")

set(PV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/planvora-server)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
foreach(page planvora-server planvora-db planvora-ws)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
        COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/${page}.1 > ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
        DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${page}.1)
    list(APPEND PV_MAN_PAGES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz)
endforeach()
add_custom_target(pv_package_files ALL
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${PV_MAN_PAGES})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
    ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${PV_DOC_DIR})
install(FILES ${PV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME planvora-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Planvora Server developers <admin@planvora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "office day planner and mail server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Planvora Server is the central server of a networked day planner for a
small office: it keeps one shared day planner per group of users, relays
mail between the users' workstations, and keeps an event log.
.
The package runs it as a systemd service with its data in
/var/lib/planvora, and brings planvora-db, a read-only tool that inspects,
checks and exports the server's database, mailbox and journal files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The toolkit's own translations give a Russian server's message boxes Russian buttons; without
# them the buttons are English and nothing else changes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that the install step sees /usr as its prefix and the unit says so.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
