// What an upload does at its end, the same on both sides of the layer: the
// order of putting in place and ending, over each side's own put_in_place
// and end (upload.cpp, win32/upload_win32.cpp).
#include "platform/upload.h"

#include <cstring>
#include <utility>

namespace platform {

Upload& Upload::operator=(Upload&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        parent_ = std::move(other.parent_);
        std::memcpy(name_, other.name_, sizeof name_);
        std::memcpy(temporaryName_, other.temporaryName_, sizeof temporaryName_);
        targetExisted_ = other.targetExisted_;
        targetSize_ = other.targetSize_;
        inPlace_ = other.inPlace_;
        mustBeNew_ = other.mustBeNew_;
        nameShare_ = std::move(other.nameShare_);
        targetShare_ = std::move(other.targetShare_);
        temporaryShare_ = std::move(other.temporaryShare_);
#ifdef _WIN32
        target_ = std::move(other.target_);
#endif
    }
    return *this;
}

bool Upload::commit()
{
    if (!valid())
        return false;
    if (inPlace_) {
        end();
        return true;
    }
    const bool placed = put_in_place(!mustBeNew_);
    end();
    return placed;
}

void Upload::close()
{
    if (!valid())
        return;
    if (!targetExisted_ && !inPlace_)
        (void)put_in_place(false);
    end();
}

} // namespace platform
