# Writes the build's version and commit into a source file, touching it only
# when the text changes so that an unchanged tree does not relink.
if(NOT COMMIT)
  execute_process(COMMAND git -C ${SRC} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT COMMIT MATCHES "^[0-9a-f]+$")
    # Outside a git checkout (a source tarball) the commit is unknown.
    set(COMMIT "0000000")
  endif()
endif()
string(SUBSTRING "${COMMIT}" 0 7 COMMIT)
set(text "// Generated at build time; do not edit.\n#include \"cmd/agent/build_info.h\"\n\nnamespace agent::cmd {\nconst char* const kVersion = \"${VERSION}\";\nconst char* const kCommit = \"${COMMIT}\";\n}  // namespace agent::cmd\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
