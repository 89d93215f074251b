// The descriptor owner on Linux: close(2).
#include "platform/descriptor.h"

#include <unistd.h>

namespace platform {

void Descriptor::close()
{
    if (fd_ != NO_FILE) {
        // Nothing is written through a descriptor after close is called for
        // it, so its failure has nothing to report.
        (void)::close(fd_);
        fd_ = NO_FILE;
    }
}

} // namespace platform
