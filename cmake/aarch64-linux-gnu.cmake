# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compilers,
# against the arm64 glibc and libstdc++ those compilers come with
# (/usr/aarch64-linux-gnu). The prebuild and the arm64 lane use it inside the
# Debian 11 root, so the floor is that root's glibc, as for x64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QHB_CROSS_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QHB_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${QHB_CROSS_PREFIX}-g++)
# The barrier comparison disassembles arm64 objects.
find_program(QHB_OBJDUMP ${QHB_CROSS_PREFIX}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${QHB_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
