# Cross build for 64-bit Windows (10 / Server 2016 and later) with Debian's
# mingw-w64, the POSIX thread model (std::thread, std::mutex). The C++
# runtime, libgcc and winpthread are linked in statically, so the programs
# need only the DLLs that every Windows has (kernel32, ws2_32, advapi32 ...).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
#
# scripts/build-windows.sh passes it, with the prefix of the libraries it
# has built for Windows (KAVLUNE_WINDOWS_PREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVLUNE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVLUNE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVLUNE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVLUNE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KAVLUNE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KAVLUNE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw-w64 root and the prefix of what
# was built for Windows; programs (the compiler, cmake's helpers) from here.
# KAVLUNE_WINDOWS_PREFIX is passed on to the checks that configure runs.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVLUNE_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${KAVLUNE_MINGW_TRIPLET} ${KAVLUNE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 as the oldest target: GetFinalPathNameByHandleW, WSAPoll,
# SetFileInformationByHandle and the rest are all there.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run the programs under Wine (scripts/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
