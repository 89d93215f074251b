// The process-wide share table: a small fixed array under one mutex. Each
// entry counts the readers of one file and whether a writer holds it; an
// entry with neither is free. Nothing is allocated.
#include "platform/file_share.h"

#include <array>
#include <mutex>

namespace platform {

namespace {

// Far more than the server ever holds at once (one file per session).
constexpr std::size_t SHARE_TABLE_SIZE = 64;

struct ShareEntry {
    dev_t device = 0;
    ino_t inode = 0;
    int readers = 0;
    bool writer = false;
};

std::mutex gShareMutex;
std::array<ShareEntry, SHARE_TABLE_SIZE> gShares{};

bool entry_free(const ShareEntry& entry)
{
    return entry.readers == 0 && !entry.writer;
}

ShareEntry* find_entry(dev_t device, ino_t inode)
{
    for (ShareEntry& entry : gShares) {
        if (!entry_free(entry) && entry.device == device && entry.inode == inode)
            return &entry;
    }
    return nullptr;
}

ShareEntry* free_entry()
{
    for (ShareEntry& entry : gShares) {
        if (entry_free(entry))
            return &entry;
    }
    return nullptr;
}

} // namespace

ShareLock::ShareLock(ShareLock&& other) noexcept
    : device_(other.device_), inode_(other.inode_), mode_(other.mode_), held_(other.held_)
{
    other.held_ = false;
}

ShareLock& ShareLock::operator=(ShareLock&& other) noexcept
{
    if (this != &other) {
        release();
        device_ = other.device_;
        inode_ = other.inode_;
        mode_ = other.mode_;
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void ShareLock::release()
{
    if (!held_)
        return;
    held_ = false;
    std::lock_guard lock(gShareMutex);
    ShareEntry* entry = find_entry(device_, inode_);
    if (entry == nullptr)
        return;
    if (mode_ == ShareMode::Exclusive)
        entry->writer = false;
    else if (entry->readers > 0)
        --entry->readers;
}

ShareLock share_acquire(dev_t device, ino_t inode, ShareMode mode)
{
    ShareLock result;
    std::lock_guard lock(gShareMutex);
    ShareEntry* entry = find_entry(device, inode);
    if (entry != nullptr) {
        // Someone has it open: only a reader may join readers.
        if (mode == ShareMode::Exclusive || entry->writer)
            return result;
    } else {
        entry = free_entry();
        if (entry == nullptr)
            return result;
        entry->device = device;
        entry->inode = inode;
    }
    if (mode == ShareMode::Exclusive)
        entry->writer = true;
    else
        ++entry->readers;
    result.device_ = device;
    result.inode_ = inode;
    result.mode_ = mode;
    result.held_ = true;
    return result;
}

} // namespace platform
