# Install layout and the Debian package.
#
# Everything lands under the install prefix, so `cmake --install build
# --prefix /tmp/x` stays inside /tmp/x. The one exception is the prefix /usr,
# the package's: there the configuration goes to /etc/halvorne and the
# credential directory to /var/lib/halvorne. The unit is written with the
# paths of the prefix it is installed into, so that it runs the binary and
# reads the files that this install put there. Both are decided when
# installing, not when configuring, because the prefix can be changed at
# install time.

include(GNUInstallDirs)

# The package and its unit are named after the product, so that they clash
# with no other agent on a host; the binary keeps its name.
set(AGENT_PACKAGE halvorne-agent)
set(agent_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${AGENT_PACKAGE})

# The directories of an install, from the prefix given at install time and
# the relative names of GNUInstallDirs: the configuration directory under the
# system configuration directory, the credential directory under the local
# state directory (/etc and /var for the prefix /usr, as Debian has them).
install(CODE "set(AGENT_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
              set(AGENT_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
              set(AGENT_PACKAGE \"${AGENT_PACKAGE}\")
              set(AGENT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
              set(AGENT_DOCDIR \"${agent_doc}\")
              set(AGENT_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
              set(AGENT_LOCALSTATEDIR \"${CMAKE_INSTALL_LOCALSTATEDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(AGENT_SYSCONFDIR "/etc")
    set(AGENT_LOCALSTATEDIR "/var")
  endif()
  foreach(dir AGENT_BINDIR AGENT_DOCDIR AGENT_SYSCONFDIR AGENT_LOCALSTATEDIR)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  set(AGENT_CONFDIR "${AGENT_SYSCONFDIR}/halvorne")
  set(AGENT_CREDDIR "${AGENT_LOCALSTATEDIR}/lib/halvorne")
]])

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${agent_doc})
install(FILES ${CMAKE_SOURCE_DIR}/examples/agent.yaml ${CMAKE_SOURCE_DIR}/examples/agent.json
        DESTINATION ${agent_doc}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${AGENT_PACKAGE})

# The manual pages and the changelog are installed compressed, as Debian
# keeps them (gzip -9n: the same bytes at every build). They are made when
# installing, so that building only the agent never needs them.
install(CODE "set(AGENT_GZIP_DIR \"${CMAKE_BINARY_DIR}/gz\")")
install(CODE [[
  file(MAKE_DIRECTORY "${AGENT_GZIP_DIR}")
  foreach(src packaging/agent.1 packaging/agent.yaml.5 packaging/debian/changelog)
    get_filename_component(name "${src}" NAME)
    execute_process(COMMAND gzip -9nc "${AGENT_SOURCE_DIR}/${src}"
                    OUTPUT_FILE "${AGENT_GZIP_DIR}/${name}.gz" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
]])
install(FILES ${CMAKE_BINARY_DIR}/gz/agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/gz/agent.yaml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# The package's version has a Debian revision (package_release.cmake), so
# the changelog has the name of a non-native package's.
install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.gz DESTINATION ${agent_doc}
        RENAME changelog.Debian.gz)

# The default configuration is a conffile of the package: dpkg keeps the
# operator's edits on upgrade. It is readable by root only, since the file
# may hold secrets (webhook.secret). The credential directory is created
# empty and closed to everyone but root; whatever provisions the agent puts
# agent.cred there.
install(CODE [[
  file(INSTALL "${AGENT_SOURCE_DIR}/examples/agent.yaml" DESTINATION "${AGENT_CONFDIR}"
       PERMISSIONS OWNER_READ OWNER_WRITE)
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${AGENT_CREDDIR}")
  file(CHMOD "$ENV{DESTDIR}${AGENT_CREDDIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
]])

# The unit names the binary, the configuration, its environment file and the
# credential directory of this install.
install(CODE [[
  configure_file("${AGENT_SOURCE_DIR}/packaging/${AGENT_PACKAGE}.service"
                 "${AGENT_BINARY_DIR}/unit/${AGENT_PACKAGE}.service" @ONLY)
  file(INSTALL "${AGENT_BINARY_DIR}/unit/${AGENT_PACKAGE}.service"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
include(${CMAKE_CURRENT_LIST_DIR}/package_release.cmake)
set(CPACK_PACKAGE_CONTACT "agent maintainers <maintainers@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "small host agent that reports the host as security events")
set(CPACK_PACKAGE_DESCRIPTION
    "Describes the host it runs on as security events, keeps pending events in\n\
a bounded in-memory ring and delivers them in batches to a backend's events\n\
API, or prints them as JSON lines when no backend is configured.")
# The package always installs under /usr, whatever prefix the build was
# configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install with DESTDIR and the real prefix, so the rules above see /usr and
# put the configuration under /etc in the package.
set(CPACK_SET_DESTDIR ON)
# The binary's debug information goes to a package of its own,
# halvorne-agent-dbgsym (a .ddeb, as Debian's dbgsym packages are), under
# /usr/lib/debug/.build-id/, where gdb, eu-stack and debuginfod look for it
# by the binary's build id; the packaged binary is stripped (objcopy
# --strip-unneeded) and keeps a debug link to it. CPack splits only what is
# installed unstripped, so it is CPack that strips. The objcopy is the
# toolchain's, so that a cross build splits its own architecture's binary.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_dbgsym.cmake)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(AGENT_DPKG dpkg)
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/cross_package.cmake)
elseif(AGENT_DPKG)
  execute_process(COMMAND ${AGENT_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
find_program(AGENT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(AGENT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libyaml-cpp0.7, libstdc++6, libc6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The same source gives the same package, byte for byte: the times come from
# the changelog when cpack runs (see that file).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_reproducible.cmake)
set(CPACK_AGENT_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
# The directories' modes whatever the umask (see that file).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_modes.cmake)

include(CPack)
