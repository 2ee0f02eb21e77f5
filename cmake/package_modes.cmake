# Run by cpack after it installs into its staging directory and before it
# packs it (CPACK_PRE_BUILD_SCRIPTS): every directory of the package gets
# the 0755 Debian asks for, but the credential directory, which the install
# closes to all but root. The install itself creates the directories on the
# way with the modes the caller's umask leaves (CMake 3.25 and 3.31 alike;
# CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS can only narrow them), so a
# package made under umask 027 or 077 would otherwise ship 0750 or 0700
# directories.
file(GLOB_RECURSE agent_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(dir IN LISTS agent_dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}" AND NOT dir MATCHES "/var/lib/halvorne$")
    file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
