# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads flavour).
#   cmake -S . -B build/aex --toolchain cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVEL_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${CORVEL_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${CORVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine when CMake or CTest needs to execute them.
find_program(CORVEL_WINE NAMES wine wine64)
if(CORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVEL_WINE})
endif()

# A cross build makes the plug-in and its Windows check program only: the tests, the corvel
# command and the benchmarks need Linux libraries (GoogleTest, OpenImageIO, Benchmark).
set(CORVEL_BUILD_TESTS OFF CACHE BOOL "Build the tests")
set(CORVEL_BUILD_CLI OFF CACHE BOOL "Build the corvel command (needs OpenImageIO and CLI11)")
set(CORVEL_BUILD_BENCH OFF CACHE BOOL "Build corvel-bench (needs Google Benchmark)")
set(CORVEL_BUILD_FREI0R OFF CACHE BOOL "Build the frei0r filter corvel.so (needs frei0r-plugins-dev)")
