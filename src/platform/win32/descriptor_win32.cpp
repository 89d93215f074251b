// The owner of a descriptor on Windows: the descriptor is the Windows handle
// itself (beneath_win32.h), closed with CloseHandle.
#include "platform/descriptor.h"

#include <windows.h>

#include <cstdint>

namespace platform {

void Descriptor::close()
{
    if (fd_ != NO_FILE) {
        (void)::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)));
        fd_ = NO_FILE;
    }
}

} // namespace platform
