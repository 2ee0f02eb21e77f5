# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# makes the debug symbols package (the .ddeb) a package as Debian's own
# dbgsym packages are, and the same bytes at every build.
#
# CPack's DEB generator (3.25) writes the absolute path of its staging tree
# into that package's md5sums, which dpkg and lintian then find nowhere and
# which changes with the build's path, and gives the package no
# /usr/share/doc. So the package is unpacked and built again: md5sums of the
# files as installed, /usr/share/doc/halvorne-agent-dbgsym a link to the
# documentation of the package it depends on (copyright and changelog, as
# Debian's dbgsym packages have it), modes 0755 and 0644 whatever the
# umask, every time the changelog's (SOURCE_DATE_EPOCH, which
# package_reproducible.cmake has set), gzip like the package.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
       SYMBOLIC)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/lib/*")
  list(SORT files)
  set(sums "")
  foreach(name IN LISTS files)
    file(MD5 "${tree}/${name}" sum)
    string(APPEND sums "${sum}  ${name}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")

  execute_process(COMMAND find "${tree}" -type d -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${tree}" -type f -exec chmod 0644 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    execute_process(COMMAND find "${tree}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE "${package}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
