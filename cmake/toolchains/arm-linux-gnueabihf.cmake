# 32-bit ARM (the camera's CPU) with Debian's cross compiler; CTest runs the
# ARM test programs under qemu-user.
#   cmake -S . -B build-arm --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
# Without a sysroot, the libraries are Debian's multiarch armhf ones. With
# -DCMAKE_SYSROOT=DIR (a firmware's staging directory), libraries and headers
# come from DIR alone, and programs run under qemu with DIR as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Programs from the host, everything else from the target's root. With no
# root given, CMake searches the multiarch directories of the compiler's
# architecture (/usr/lib/arm-linux-gnueabihf), never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(CMAKE_SYSROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${CMAKE_SYSROOT})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
endif()
