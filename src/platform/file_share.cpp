// The process-wide share table: a small fixed array under one mutex. Each
// entry counts the readers of one file or name and whether a writer holds it;
// an entry with neither is free. Nothing is allocated.
#include "platform/file_share.h"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Far more than the server ever holds at once (a STOR holds three: the name,
// the file it replaces and its own temporary file).
constexpr std::size_t SHARE_TABLE_SIZE = 64;

struct ShareEntry {
    ShareDevice device = 0;
    ShareInode inode = 0;
    // Empty for a file's own entry; the entry's name in the directory
    // (device, inode) otherwise.
    char name[NAME_MAX + 1] = {};
    int readers = 0;
    bool writer = false;
};

std::mutex gShareMutex;
std::array<ShareEntry, SHARE_TABLE_SIZE> gShares{};

bool entry_free(const ShareEntry& entry)
{
    return entry.readers == 0 && !entry.writer;
}

ShareEntry* find_entry(ShareDevice device, ShareInode inode, const char* name)
{
    for (ShareEntry& entry : gShares) {
        if (!entry_free(entry) && entry.device == device && entry.inode == inode &&
            std::strcmp(entry.name, name) == 0)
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

ShareLock::ShareLock(ShareLock&& other) noexcept : entry_(other.entry_), mode_(other.mode_)
{
    other.entry_ = -1;
}

ShareLock& ShareLock::operator=(ShareLock&& other) noexcept
{
    if (this != &other) {
        release();
        entry_ = other.entry_;
        mode_ = other.mode_;
        other.entry_ = -1;
    }
    return *this;
}

void ShareLock::release()
{
    if (entry_ < 0)
        return;
    std::lock_guard lock(gShareMutex);
    // A held entry is never free, so it is still this lock's.
    ShareEntry& entry = gShares[static_cast<std::size_t>(entry_)];
    entry_ = -1;
    if (mode_ == ShareMode::Exclusive)
        entry.writer = false;
    else if (entry.readers > 0)
        --entry.readers;
}

ShareLock share_take(ShareDevice device, ShareInode inode, const char* name, ShareMode mode)
{
    ShareLock result;
    std::lock_guard lock(gShareMutex);
    ShareEntry* entry = find_entry(device, inode, name);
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
        std::strcpy(entry->name, name);
    }
    if (mode == ShareMode::Exclusive)
        entry->writer = true;
    else
        ++entry->readers;
    result.entry_ = static_cast<int>(entry - gShares.data());
    result.mode_ = mode;
    return result;
}

ShareLock share_acquire(ShareDevice device, ShareInode inode, ShareMode mode)
{
    return share_take(device, inode, "", mode);
}

ShareLock share_acquire_name(ShareDevice directoryDevice, ShareInode directoryInode, const char* name,
                             ShareMode mode)
{
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > NAME_MAX || std::strchr(name, '/') != nullptr)
        return ShareLock();
    return share_take(directoryDevice, directoryInode, name, mode);
}

} // namespace platform
