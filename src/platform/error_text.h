// The text of an errno value for a line the operator reads, as strerror(3)
// gives it on Linux. The Windows C library knows only the classic values:
// there the network ones that the Windows side sets after a failed call
// (EADDRINUSE, ECONNREFUSED ...) get the same words as on Linux.
#pragma once

#include <string>

namespace platform {

[[nodiscard]] std::string error_text(int errnoValue);

} // namespace platform
