# install_check.cmake: run with -P by the install test. Installs the build in
# BUILD_DIR into scratch DESTDIRs under WORK_DIR, once with the prefix /usr
# and once with /opt/quelby, and checks that every file lands under DESTDIR
# and the prefix (the logrotate snippet under DESTDIR in the configuration
# directory chosen at configure time), that the units name the installed
# daemon and quelbyctl, and that the installed quelbyctl accepts the
# installed sample configuration.
file(REMOVE_RECURSE "${WORK_DIR}")

function(check_install prefix dest)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install with prefix ${prefix} failed: ${out}${err}")
  endif()
  set(root "${dest}${prefix}")
  foreach(f sbin/quelbysrvd bin/quelbyctl
            share/man/man8/quelbysrvd.8 share/man/man5/quelbysrv.conf.5
            share/man/man1/quelbyctl.1
            share/doc/quelbysrvd/quelbysrv.conf
            lib/systemd/system/quelbysrvd.service
            lib/systemd/system/quelbyctl-link@.service
            share/doc/quelbysrvd/quelbysrv-link.conf)
    if(NOT EXISTS "${root}/${f}")
      message(FATAL_ERROR "missing after install with prefix ${prefix}: ${root}/${f}")
    endif()
  endforeach()
  file(READ "${root}/lib/systemd/system/quelbysrvd.service" unit)
  foreach(want "Type=${UNIT_TYPE}\n" "ExecStart=${prefix}/sbin/quelbysrvd --foreground\n"
               "ProtectSystem=strict\n" "ExecReload=/bin/kill -HUP $MAINPID")
    string(FIND "${unit}" "${want}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "unit lacks '${want}':\n${unit}")
    endif()
  endforeach()
  file(READ "${root}/lib/systemd/system/quelbyctl-link@.service" link_unit)
  foreach(want "ExecStart=${prefix}/bin/quelbyctl link --config /etc/quelbysrv-links/%i.conf "
               "LoadCredential=password:/etc/quelbysrv-links/%i.password\n"
               "Restart=on-failure\n" "ProtectSystem=strict\n" "NoNewPrivileges=yes\n")
    string(FIND "${link_unit}" "${want}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "link unit lacks '${want}':\n${link_unit}")
    endif()
  endforeach()
  # The snippet goes where logrotate reads it, whatever the prefix.
  if(NOT EXISTS "${dest}${LOGROTATE_DIR}/quelbysrvd")
    message(FATAL_ERROR "missing after install with prefix ${prefix}: ${dest}${LOGROTATE_DIR}/quelbysrvd")
  endif()
  file(READ "${dest}${LOGROTATE_DIR}/quelbysrvd" rotate)
  string(FIND "${rotate}" "kill -USR1" at)
  string(FIND "${rotate}" "copytruncate" truncates)
  if(at EQUAL -1 OR NOT truncates EQUAL -1)
    message(FATAL_ERROR "logrotate snippet does not reopen the log with USR1:\n${rotate}")
  endif()
  execute_process(
    COMMAND "${root}/bin/quelbyctl" checkconf "${root}/share/doc/quelbysrvd/quelbysrv.conf"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "installed sample configuration refused (${rc}): ${err}")
  endif()
  foreach(want "userport 6666\n" "serverport 6667\n" "maxmsgsize 8192\n")
    string(FIND "${out}" "${want}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "sample configuration does not give '${want}':\n${out}")
    endif()
  endforeach()
endfunction()

check_install(/usr "${WORK_DIR}/usr-root")
check_install(/opt/quelby "${WORK_DIR}/opt-root")
file(REMOVE_RECURSE "${WORK_DIR}")
