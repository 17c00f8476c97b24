# Cross-builds the module for 64-bit Arm Linux on another Linux machine with
# Debian's GNU cross compiler (g++-aarch64-linux-gnu), for an interpreter of
# that architecture (scripts/arm64.sh). The compiler's own sysroot holds the C
# and C++ libraries it links; the interpreter's headers are given on the
# command line (Python_INCLUDE_DIR, Python_SOABI), as a cross build finds
# none (CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
# The build's own tools (none yet) from the build machine; headers and
# libraries only from the target's tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
