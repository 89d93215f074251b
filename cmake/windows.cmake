# What the Windows build links, from the prefix that scripts/windows-deps.sh
# fills from Debian's sources (KAVLUNE_WINDOWS_PREFIX): libsodium, OpenSSL
# (for TLS), the toml++ headers; GoogleTest is
# built from Debian's sources (tests/CMakeLists.txt). The targets carry the
# names the Linux build gets from pkg-config and CMake packages, so the
# rest of the build names them the same way.
if(NOT KAVLUNE_WINDOWS_PREFIX)
    message(FATAL_ERROR "KAVLUNE_WINDOWS_PREFIX names the prefix of the libraries built for Windows "
                        "(scripts/build-windows.sh sets it)")
endif()

find_library(KAVLUNE_SODIUM_LIBRARY NAMES libsodium.a sodium PATHS ${KAVLUNE_WINDOWS_PREFIX}/lib REQUIRED
             NO_DEFAULT_PATH)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
    IMPORTED_LOCATION ${KAVLUNE_SODIUM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${KAVLUNE_WINDOWS_PREFIX}/include
    # The static library, without the DLL import markings.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES advapi32)

# OpenSSL 3 for TLS (src/platform/tls.cpp), as static libraries; what they
# need of Windows itself follows them (libcrypto.pc's private libraries:
# Winsock, GDI for its screen entropy, the certificate store).
find_library(KAVLUNE_CRYPTO_LIBRARY NAMES libcrypto.a PATHS ${KAVLUNE_WINDOWS_PREFIX}/lib REQUIRED NO_DEFAULT_PATH)
find_library(KAVLUNE_SSL_LIBRARY NAMES libssl.a PATHS ${KAVLUNE_WINDOWS_PREFIX}/lib REQUIRED NO_DEFAULT_PATH)
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${KAVLUNE_CRYPTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${KAVLUNE_WINDOWS_PREFIX}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${KAVLUNE_SSL_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${KAVLUNE_WINDOWS_PREFIX}/include
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${KAVLUNE_WINDOWS_PREFIX}/include)

# Whole-file offsets and sizes in the C library's file calls.
add_compile_definitions(_FILE_OFFSET_BITS=64)
# The C library's reentrant time calls (gmtime_r, localtime_r).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)
# The longest name of one entry in bytes, which the platform headers size
# their name buffers by (mingw-w64's limits.h gives it only to strict POSIX
# programs); Windows allows 255 UTF-16 units.
add_compile_definitions(NAME_MAX=255)
