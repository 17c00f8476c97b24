# Configures the module's build for macOS on a machine that is not a Mac, to
# see what CMake would link there (tests/packaging/test_macos_build.py):
# clang++ aimed at an Apple target (CMAKE_OSX_ARCHITECTURES: arm64 or
# x86_64). Without a macOS SDK and linker nothing can be linked, so the
# compiler's checks compile a static library instead of linking a program.
# The interpreter's artifacts (Python_EXECUTABLE, Python_INCLUDE_DIR) are
# given on the command line: a cross build finds none of its own.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT CMAKE_OSX_ARCHITECTURES)
    set(CMAKE_OSX_ARCHITECTURES arm64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos11)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
