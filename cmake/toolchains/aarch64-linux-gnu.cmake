# Cross-build for 64-bit ARM Linux with Debian's cross toolchain
# (crossbuild-essential-arm64). scripts/cross-test.sh installs what it needs
# and uses this file:
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# Libraries for the target come from two places: the cross toolchain's own
# tree (/usr/aarch64-linux-gnu: libc, libstdc++) and Debian multiarch
# packages (/usr/lib/aarch64-linux-gnu: GoogleTest, libcrypt). Header-only
# dependencies (Boost, nlohmann/json) are architecture independent and come
# from /usr/include, which the cross compiler searches after its own tree.
#
# Test binaries run under qemu-user; ctest, gtest_discover_tests and
# add_custom_command use CMAKE_CROSSCOMPILING_EMULATOR for that. Tests that
# start aarch64 child processes also need the kernel's binfmt_misc entry for
# aarch64 (qemu-user-binfmt), which scripts/cross-test.sh sets up.
#
# Overridable on the command line: CP_CROSS_TRIPLET, CP_CROSS_SYSROOT,
# CP_CROSS_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT CP_CROSS_TRIPLET)
  set(CP_CROSS_TRIPLET aarch64-linux-gnu)
endif()
if(NOT CP_CROSS_SYSROOT)
  set(CP_CROSS_SYSROOT /usr/${CP_CROSS_TRIPLET})
endif()
if(NOT CP_CROSS_EMULATOR)
  find_program(CP_CROSS_EMULATOR NAMES qemu-aarch64 qemu-aarch64-static)
endif()
# try_compile runs in fresh projects that read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CP_CROSS_TRIPLET CP_CROSS_SYSROOT CP_CROSS_EMULATOR)

set(CMAKE_C_COMPILER ${CP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CP_CROSS_TRIPLET}-g++)
# The multiarch directory of the target; CMake's find_* calls look in
# <prefix>/lib/${CMAKE_LIBRARY_ARCHITECTURE} and find the arm64 packages
# (e.g. /usr/lib/aarch64-linux-gnu/cmake/GTest) instead of the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${CP_CROSS_TRIPLET})

# Search the cross tree first, then the host prefixes (for the multiarch
# libraries and the architecture-independent headers). Programs are always
# the host's.
set(CMAKE_FIND_ROOT_PATH ${CP_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(CP_CROSS_EMULATOR)
  # QEMU_LD_PREFIX (qemu's -L): the target's dynamic loader comes from the
  # cross tree. The libc it loads must be the same build, so the cross tree's
  # lib/ goes first in the guest's LD_LIBRARY_PATH; left to itself the loader
  # would take /lib/aarch64-linux-gnu/libc.so.6 of the multiarch libc6:arm64
  # (pulled in by libcrypt1:arm64), a different glibc build, and the first
  # pthread_create then never returns. Multiarch libraries (libcrypt) are
  # still found in /usr/lib/<triplet>.
  #
  # Both settings travel as environment variables, not as qemu options, so
  # that a test's child processes (the daemon, the simulator, the CLI),
  # started through the kernel's binfmt_misc entry for aarch64, run the same
  # way.
  find_program(CP_ENV_PROGRAM env REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CP_ENV_PROGRAM}
      QEMU_LD_PREFIX=${CP_CROSS_SYSROOT}
      QEMU_SET_ENV=LD_LIBRARY_PATH=${CP_CROSS_SYSROOT}/lib
      ${CP_CROSS_EMULATOR})
else()
  message(WARNING "qemu-aarch64 not found: the aarch64 binaries build but ctest cannot run them "
                  "(install Debian's qemu-user, or pass -DCP_CROSS_EMULATOR=/path/to/qemu-aarch64)")
endif()
