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
# The release is the one of the build's own system, read from os-release
# when configuring (the build environment of a release, its chroot, has
# its own): ID debian and VERSION_ID 12 give "~deb12u1". A cross build's
# sysroot is of the same release as the host it is unpacked on. A system
# with no VERSION_ID (testing, unstable) or another ID gives the revision
# alone. AGENT_DEBIAN_REVISION, when set, replaces the whole revision.
set(AGENT_DEBIAN_REVISION "" CACHE STRING
    "The Debian revision of the package (empty: 1~debNu1 from os-release)")
if(AGENT_DEBIAN_REVISION)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${AGENT_DEBIAN_REVISION})
else()
  cmake_host_system_information(RESULT agent_os_id QUERY DISTRIB_ID)
  cmake_host_system_information(RESULT agent_os_version QUERY DISTRIB_VERSION_ID)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  if(agent_os_id STREQUAL "debian" AND agent_os_version MATCHES "^[0-9]+$")
    string(APPEND CPACK_DEBIAN_PACKAGE_RELEASE "~deb${agent_os_version}u1")
  endif()
endif()
