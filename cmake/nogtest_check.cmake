# nogtest_check.cmake: run with -P by a test. Configures the source tree in
# a scratch directory as a machine without GoogleTest would, and checks that
# the configuration succeeds, says that the tests are left out, and still
# defines the daemon and quelbyctl.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without GoogleTest failed: ${out}${err}")
endif()
string(FIND "${out}" "GoogleTest not found (Debian package libgtest-dev): the tests are left out" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no word that the tests are left out:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target help
                RESULT_VARIABLE rc OUTPUT_VARIABLE targets)
foreach(want quelbysrvd quelbyctl)
  string(REGEX MATCH "\\.\\.\\. ${want}\n" found "${targets}")
  if(NOT found)
    message(FATAL_ERROR "no target ${want} without GoogleTest:\n${targets}")
  endif()
endforeach()
string(FIND "${targets}" "unit_options" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "test targets defined without GoogleTest")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
