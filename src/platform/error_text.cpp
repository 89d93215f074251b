#include "platform/error_text.h"

#include <cstring>

namespace platform {

std::string error_text(int errnoValue)
{
    return std::strerror(errnoValue);
}

} // namespace platform
