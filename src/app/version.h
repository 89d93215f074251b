// The program's name and version, as the version block and About box give them.
#pragma once

inline constexpr const char* PRODUCT_DESCRIPTION = "Kavlune Ftp-Server";
inline constexpr const char* PRODUCT_RELEASE = "0.5r";
inline constexpr const char* FILE_VERSION = "0.5.1.0";
inline constexpr const char* PRODUCT_VERSION = "0.5.0.1";
