# Cross build for 64-bit Windows with Debian's mingw-w64 compilers.
#
# The posix-threads variant is the one whose libstdc++ has std::thread and
# std::mutex. CMakeLists.txt links its runtime in statically (as for any
# MinGW build).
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

