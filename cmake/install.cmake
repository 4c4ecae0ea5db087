# install.cmake: what `cmake --install` puts where. Every destination is
# relative to the install prefix (chosen at configure time or with --prefix at
# install time) and DESTDIR is put in front of all of them.
include(GNUInstallDirs)

set(QUELBY_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the install prefix")
# logrotate reads its snippets from the system's configuration directory:
# /etc for the prefix /usr (GNUInstallDirs makes it so), PREFIX/etc otherwise.
# (-DCMAKE_INSTALL_SYSCONFDIR=DIR chooses another.)
set(QUELBY_LOGROTATE_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d")

install(TARGETS quelbysrvd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET quelbyctl)
  install(TARGETS quelbyctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The sample goes with the documentation, never over a live configuration.
install(FILES ${CMAKE_SOURCE_DIR}/dist/quelbysrv.conf DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${CMAKE_SOURCE_DIR}/man/quelbysrvd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/man/quelbysrv.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_SOURCE_DIR}/man/quelbyctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the daemon's installed path, which depends on the prefix
# used at install time, so it is written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(QUELBY_UNIT_SBINDIR_CODE "${CMAKE_INSTALL_SBINDIR}")
else()
  set(QUELBY_UNIT_SBINDIR_CODE "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
# Type=notify needs a daemon that sends its readiness.
if(QUELBY_HAVE_SYSTEMD)
  set(QUELBY_UNIT_TYPE notify)
else()
  set(QUELBY_UNIT_TYPE simple)
endif()
install(CODE "
  set(QUELBY_UNIT_SBINDIR \"${QUELBY_UNIT_SBINDIR_CODE}\")
  set(QUELBY_UNIT_TYPE \"${QUELBY_UNIT_TYPE}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/quelbysrvd.service.in\"
                 \"${CMAKE_BINARY_DIR}/dist/quelbysrvd.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/dist/quelbysrvd.service DESTINATION ${QUELBY_SYSTEMD_UNITDIR})

# The link unit, a template with one instance per link, names the installed
# quelbyctl the same way.
if(TARGET quelbyctl)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(QUELBY_UNIT_BINDIR_CODE "${CMAKE_INSTALL_BINDIR}")
  else()
    set(QUELBY_UNIT_BINDIR_CODE "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  install(CODE "
    set(QUELBY_UNIT_BINDIR \"${QUELBY_UNIT_BINDIR_CODE}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/dist/quelbyctl-link@.service.in\"
                   \"${CMAKE_BINARY_DIR}/dist/quelbyctl-link@.service\" @ONLY)
  ")
  install(FILES "${CMAKE_BINARY_DIR}/dist/quelbyctl-link@.service"
          DESTINATION ${QUELBY_SYSTEMD_UNITDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/dist/quelbysrv-link.conf DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/dist/quelbysrvd.logrotate DESTINATION ${QUELBY_LOGROTATE_DIR}
        RENAME quelbysrvd)

if(QUELBY_TESTS)
  enable_testing()
  # Installs into a scratch DESTDIR under two prefixes and checks the layout.
  add_test(NAME Install.LayoutUnderDestdirAndPrefix
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check
                   -DUNIT_TYPE=${QUELBY_UNIT_TYPE}
                   -DLOGROTATE_DIR=${QUELBY_LOGROTATE_DIR}
                   -P ${CMAKE_SOURCE_DIR}/cmake/install_check.cmake)
  set_tests_properties(Install.LayoutUnderDestdirAndPrefix PROPERTIES TIMEOUT 120)
endif()
