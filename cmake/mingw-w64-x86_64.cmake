# Cross-build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix), run under
# Wine. Only the layers without Qt: no Qt for Windows is installed here.
#
#   cmake -S . -B build-mingw -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
#   cmake --build build-mingw && ctest --test-dir build-mingw
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
# The posix flavour: std::thread and std::mutex need its winpthreads; the win32 flavour has none.
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: the programs need none of MinGW's DLLs (libstdc++, libgcc, winpthread) next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# CTest and test discovery run the programs through Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)

set(MARROWBECK_GUI OFF CACHE BOOL "Build the windows (needs Qt Widgets and libvips)")
# Debian's nlohmann config adds /usr/include, which would put glibc's headers before MinGW's:
# the build takes the json headers alone from here.
set(MARROWBECK_JSON_HEADERS /usr/include CACHE PATH "Directory holding nlohmann/json.hpp")
# GoogleTest for the target is built from these sources when no build of it is found.
set(MARROWBECK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
