# Cross build for arm64 with Debian's cross compiler, against the arm64
# libraries of a sysroot that scripts/install-deps.sh makes (tier arm64).
#
#   cmake --toolchain cmake/aarch64-linux-gnu.cmake -DAGENT_ARM64_SYSROOT=DIR ...
#
# DIR is an absolute path (make package-arm64 gives build-arm64/sysroot).
# The tests run under
# qemu-user with the sysroot's own loader and libc: the cross compiler's libc
# in /usr/aarch64-linux-gnu mixed with the sysroot's hangs at the first
# thread.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# try_compile projects read this file again in a directory of their own:
# they are handed the sysroot, not left to guess it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENT_ARM64_SYSROOT)
if(NOT IS_ABSOLUTE "${AGENT_ARM64_SYSROOT}" OR NOT IS_DIRECTORY "${AGENT_ARM64_SYSROOT}")
  message(FATAL_ERROR "AGENT_ARM64_SYSROOT must name the arm64 sysroot, an absolute path "
                      "(scripts/install-deps.sh arm64 makes it): '${AGENT_ARM64_SYSROOT}'")
endif()
set(CMAKE_SYSROOT ${AGENT_ARM64_SYSROOT})

# Libraries, headers and CMake packages from the sysroot only; the build's
# tools (python3, dpkg-buildflags) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libcurl is found through pkg-config: the sysroot's .pc files, their
# paths taken inside it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# ctest and GoogleTest's discovery run the test binaries through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${CMAKE_SYSROOT})
