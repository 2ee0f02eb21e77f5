# The Debian revision of the package (included by install.cmake): it names
# the release the package was built for, as Debian's stable updates do
# (0.1.0-1~deb12u1 for Debian 12, 0.1.0-1~deb13u1 for Debian 13). The builds
# for two releases differ in their dependencies (libcurl4 and
# libyaml-cpp0.7 on 12, libcurl4t64 and libyaml-cpp0.8 on 13) and in their
# binaries, so one repository can hold both only under two versions, and
# `dpkg -l` on a host tells which one it has. "~" sorts before anything, so
# that a build for the next release is newer, and a later revision without
# the suffix newer than both.
#
# The release is the one of the system the package is built against, read
# from its os-release when configuring: the build's own (the build
# environment of a release, its chroot, has its own), or for a cross build
# the sysroot's (CMAKE_SYSROOT: base-files is among the packages unpacked
# into it), so that the arm64 package of Debian 12 is ~deb12u1 too. ID
# debian and VERSION_ID 12 give "~deb12u1". A system with no VERSION_ID
# (testing, unstable) or another ID gives the revision alone; a sysroot
# with no os-release at all is refused, since its release is unknown and
# the revision alone would sort above every ~debNuM. AGENT_DEBIAN_REVISION,
# when set, replaces the whole revision.
#
# `cmake [-DCMAKE_SYSROOT=DIR] -P cmake/package_release.cmake` prints the
# revision a build would get.
set(AGENT_DEBIAN_REVISION "" CACHE STRING
    "The Debian revision of the package (empty: 1~debNu1 from os-release)")

# agent_os_release(ROOT ID VERSION_ID): the fields of ROOT's os-release
# (ROOT empty: this system's), /etc's first as systemd reads them; FOUND
# (the third output, ID's name with _FOUND) is false when ROOT has none.
function(agent_os_release root out_id out_version)
  set(id "")
  set(version "")
  set(found FALSE)
  foreach(file IN ITEMS "${root}/etc/os-release" "${root}/usr/lib/os-release")
    if(EXISTS "${file}")
      set(found TRUE)
      file(STRINGS "${file}" lines REGEX "^(ID|VERSION_ID)=")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[A-Z_]+=[\"']?([^\"']*)[\"']?$" "\\1" value "${line}")
        if(line MATCHES "^ID=")
          set(id "${value}")
        else()
          set(version "${value}")
        endif()
      endforeach()
      break()
    endif()
  endforeach()
  set(${out_id} "${id}" PARENT_SCOPE)
  set(${out_version} "${version}" PARENT_SCOPE)
  set(${out_id}_FOUND ${found} PARENT_SCOPE)
endfunction()

if(AGENT_DEBIAN_REVISION)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${AGENT_DEBIAN_REVISION})
else()
  agent_os_release("${CMAKE_SYSROOT}" agent_os_id agent_os_version)
  if(CMAKE_SYSROOT AND NOT agent_os_id_FOUND)
    message(FATAL_ERROR "the sysroot ${CMAKE_SYSROOT} has no os-release, so the Debian release "
                        "the package is for is unknown: make the sysroot again "
                        "(scripts/install-deps.sh arm64) or set AGENT_DEBIAN_REVISION")
  endif()
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  if(agent_os_id STREQUAL "debian" AND agent_os_version MATCHES "^[0-9]+$")
    string(APPEND CPACK_DEBIAN_PACKAGE_RELEASE "~deb${agent_os_version}u1")
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  message("${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
