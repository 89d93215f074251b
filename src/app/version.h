// The program's name and version, as --version shows them: the build's
// version, which the About box and the version block carry too.
#pragma once

#include "resources.h"

#include <string_view>

inline constexpr std::string_view PRODUCT_DESCRIPTION = res::FILE_DESCRIPTION;
inline constexpr std::string_view PRODUCT_VERSION = KAVLUNE_VERSION;
