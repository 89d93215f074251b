// The owner of a descriptor on Windows: the descriptor is the Windows handle
// itself (beneath_win32.h), closed with CloseHandle.
#include "platform/descriptor.h"

#include <windows.h>

#include <cstdint>

namespace platform {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release()
{
    const int fd = fd_;
    fd_ = NO_FILE;
    return fd;
}

void Descriptor::close()
{
    if (fd_ != NO_FILE) {
        (void)::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)));
        fd_ = NO_FILE;
    }
}

} // namespace platform
