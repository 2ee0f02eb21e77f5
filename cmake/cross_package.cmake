# The Debian package of a cross build (included by install.cmake).
#
# The package is for the machine the compiler targets, not for the one that
# builds it (which is what `dpkg --print-architecture` and CPack's own
# default would name): Debian's architecture for the target's multiarch
# triplet, which the compiler reports (aarch64-linux-gnu: arm64).
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "cross build: the compiler reports no multiarch triplet, "
                      "so the package's architecture is unknown")
endif()
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# dpkg-shlibdeps looks for the binary's libraries in the sysroot's library
# directories; the sysroot has a DEBIAN/ with its packages' symbols and
# shlibs files (scripts/install-deps.sh puts them there), so it reads the
# dependencies from them as from a package being built alongside. It must
# also be run with DEB_HOST_ARCH set to the target's (make package-arm64
# does), so that the symbols of that architecture are the ones taken.
if(CMAKE_SYSROOT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
      ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
