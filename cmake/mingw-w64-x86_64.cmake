# Cross build for 64-bit Windows with Debian's mingw-w64 compilers.
#
# The posix-threads variant is the one whose libstdc++ has std::thread and
# std::mutex. Its runtime (libgcc, libstdc++, winpthread) is linked in
# statically, so that the built modules import nothing but system DLLs and
# the Node-API host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QHB_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QHB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QHB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QHB_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL ${QHB_MINGW_PREFIX}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${QHB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the driver pick the archive of every library it links,
# winpthread included; the system DLLs still come in through their import
# libraries, which are archives too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
