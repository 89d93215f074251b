// The program's name and version, as the version block and About box give them.
#pragma once

#include "resources.h"

#include <string_view>

inline constexpr std::string_view PRODUCT_DESCRIPTION = res::FILE_DESCRIPTION;
inline constexpr std::string_view PRODUCT_RELEASE = res::PRODUCT_RELEASE;
inline constexpr std::string_view FILE_VERSION = res::FILE_VERSION;
inline constexpr std::string_view PRODUCT_VERSION = res::PRODUCT_VERSION;
