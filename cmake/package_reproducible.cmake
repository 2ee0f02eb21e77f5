# Read by cpack at every run (CPACK_PROJECT_CONFIG_FILE), not when
# configuring: the times written into the Debian package.
#
# CPack's DEB generator (CMake 3.25 and 3.31 alike) takes the environment's
# SOURCE_DATE_EPOCH, when set, as the time of every ar member and tar entry,
# and then leaves the time out of both gzip headers; without it they are the
# time of packaging and the times of the files in the checkout. The time is
# that of the changelog's latest entry, as dpkg-buildpackage sets it: it is
# the same in every clone and in a source tarball (which has no commit to
# take a time from), and it moves with each release. A SOURCE_DATE_EPOCH
# already in the environment wins, as the convention has it.
#
# The modes are not set here: the directories' are set by
# package_modes.cmake, and the generator gives its ar members the modes the
# umask leaves, so the Makefile runs cpack under umask 022 (CPACK_DEB).
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_AGENT_CHANGELOG}" -S Timestamp
                  OUTPUT_VARIABLE agent_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE agent_rc ERROR_VARIABLE agent_err)
  if(agent_rc EQUAL 0 AND agent_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${agent_epoch}")
  else()
    message(WARNING "dpkg-parsechangelog could not read ${CPACK_AGENT_CHANGELOG} "
                    "(${agent_rc}: ${agent_err}): the package carries the time of packaging")
  endif()
endif()
