# Cross build for 32-bit Windows with Debian's MinGW-w64 (i686), tests run under Wine.
#
# The posix thread variant of the compiler is used because the reference kernel and the tests
# rely on std::mutex and std::thread, which the win32 variant of this GCC does not provide. Every
# binary links the GCC, C++ and threads run-times statically, so the only DLLs they need are
# the system's (KERNEL32.dll, msvcrt.dll) and the project's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TGA_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TGA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TGA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TGA_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL ${TGA_MINGW_PREFIX}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP ${TGA_MINGW_PREFIX}-objdump)

# Debian's MinGW libraries (zlib), libpng cross-built by cmake/mingw-libpng.sh, and any root given
# on the command line (an unpacked SDK zip, for a consumer project).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TGA_MINGW_PREFIX} ${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps)
# Static zlib (libz.a, not zlib1.dll's import library): tgahost.exe needs no DLL but the
# system's and the project's.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests start the test programs through Wine, in a prefix of the
# build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
