# The Debian package: `cpack` in a build folder (or `make deb`) writes
# halvane_<version>_<arch>.deb.
#
# The service keeps everything in one directory: the installer writes halvane.toml beside
# the executable and the log lands in the working directory, so the executable goes to
# /opt/halvane rather than /usr/bin.
install(TARGETS halvane RUNTIME DESTINATION opt/halvane
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
# Debian 12 still looks for packaged units under /lib.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/halvane.service DESTINATION lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The log's weekly rotation; the service reopens its log on the signal it sends.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate DESTINATION etc/logrotate.d RENAME halvane
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A site snippet for running the service behind nginx.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nginx.conf DESTINATION usr/share/doc/halvane/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# What every Debian package documents: the copyright and licences of what it ships, and its
# changelog, compressed as Debian's tools do it (-9, and -n: no name or time in the header,
# so that the same source gives the same package).
set(HVN_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${HVN_CHANGELOG_GZ} RESULT_VARIABLE hvn_gzip_status)
if(NOT hvn_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress packaging/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${HVN_CHANGELOG_GZ}
        DESTINATION usr/share/doc/halvane PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Halvane developers <dev@halvane.invalid>")
# The synopsis does not start with the package's name (Debian's rule for it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI writing assistant server for Halvane sites")
# Relative destinations above, so that a plain `cmake --install` honours its prefix while
# the package lays the files out from the root.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packaging has a revision of its own (1.0.3-1), taken from the newest entry of its
# changelog: a change to the package alone need not change the program's version, and the
# changelog is changelog.Debian.gz as for any non-native package.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog hvn_changelog_top LIMIT_COUNT 1)
if(NOT hvn_changelog_top MATCHES "^halvane \\(([0-9.]+)-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with halvane (VERSION-REVISION)")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's newest entry is ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "AI writing help for a Halvane site's back office: a first-run installer in the\n\
browser, a signed API and a server-sent event stream that relays a provider's\n\
streaming chat completion. Runs as the systemd service halvane.")
# The libraries come from dpkg-shlibdeps; the maintainer scripts add the system user
# with useradd; providers' certificates are checked against the system's trust store.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, ca-certificates")
# conffiles: an administrator's changes to the rotation survive an upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
# Maintainer scripts 0755 whatever the checkout's file modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
