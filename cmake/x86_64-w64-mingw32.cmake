# Cross-builds the module for 64-bit Windows on Linux with Debian's MinGW-w64
# (scripts/mingw.sh, tests/packaging/test_windows_build.py). The win32 thread
# model's compiler: its C++ and GCC runtime libraries (the guards of the
# module's function-local statics) use Windows' own critical sections, as
# CPython does, while the posix model's go through winpthread, a
# libwinpthread-1.dll that no Windows machine has unless it is linked in
# too. The module takes nothing from <thread> or <mutex>, which GCC 12 gives
# only to the posix model.
# The interpreter's artifacts (Python_INCLUDE_DIR, Python_LIBRARY,
# Python_SOABI) are given on the command line: a cross build finds none.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
# The build's own tools (none yet) from Linux; headers and libraries only
# from the Windows tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
