// The process-wide share table, under one mutex. Each entry counts the
// readers of one file or name and whether a writer holds it; an entry with
// neither is free. The entries come in blocks of SHARE_BLOCK, made the first
// time that many more are held at once and kept for the process (a holder
// keeps its entry's index, which a block never moves), up to the table's
// limit: nothing is allocated while the shares held fit what has been held
// before.
#include "platform/file_share.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t SHARE_BLOCK = 64;

struct ShareEntry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Empty for a file's own entry; the entry's name in the directory
    // (device, inode) otherwise.
    char name[NAME_MAX + 1] = {};
    int readers = 0;
    bool writer = false;
};

using ShareBlock = std::array<ShareEntry, SHARE_BLOCK>;

std::mutex gShareMutex;
std::vector<std::unique_ptr<ShareBlock>> gBlocks;
std::size_t gLimit = SHARE_BLOCK;

ShareEntry& entry_at(std::size_t index)
{
    return (*gBlocks[index / SHARE_BLOCK])[index % SHARE_BLOCK];
}

bool entry_free(const ShareEntry& entry)
{
    return entry.readers == 0 && !entry.writer;
}

// The index of the held entry of (device, inode, name), or of a free entry
// when none is held (made when every block is full and the limit allows),
// in *index; false when neither is there.
bool find_entry(std::uint64_t device, std::uint64_t inode, const char* name, std::size_t* index, bool* found)
{
    const std::size_t count = gBlocks.size() * SHARE_BLOCK;
    std::size_t firstFree = count;
    for (std::size_t i = 0; i < count; ++i) {
        const ShareEntry& entry = entry_at(i);
        if (entry_free(entry)) {
            if (firstFree == count)
                firstFree = i;
            continue;
        }
        if (entry.device == device && entry.inode == inode && std::strcmp(entry.name, name) == 0) {
            *index = i;
            *found = true;
            return true;
        }
    }
    *found = false;
    if (firstFree < count) {
        *index = firstFree;
        return true;
    }
    if (count + SHARE_BLOCK > gLimit)
        return false;
    auto block = std::unique_ptr<ShareBlock>(new (std::nothrow) ShareBlock());
    if (block == nullptr)
        return false;
    gBlocks.push_back(std::move(block));
    *index = count;
    return true;
}

} // namespace

void share_table_limit(std::size_t entries)
{
    std::lock_guard lock(gShareMutex);
    gLimit = entries;
    // Room for every block's pointer at once: a block made later only fills it.
    gBlocks.reserve((entries + SHARE_BLOCK - 1) / SHARE_BLOCK);
}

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
    ShareEntry& entry = entry_at(static_cast<std::size_t>(entry_));
    entry_ = -1;
    if (mode_ == ShareMode::Exclusive)
        entry.writer = false;
    else if (entry.readers > 0)
        --entry.readers;
}

ShareLock share_take(std::uint64_t device, std::uint64_t inode, const char* name, ShareMode mode)
{
    ShareLock result;
    std::lock_guard lock(gShareMutex);
    std::size_t index = 0;
    bool held = false;
    if (!find_entry(device, inode, name, &index, &held))
        return result;
    ShareEntry& entry = entry_at(index);
    if (held) {
        // Someone has it open: only a reader may join readers.
        if (mode == ShareMode::Exclusive || entry.writer)
            return result;
    } else {
        entry.device = device;
        entry.inode = inode;
        std::strcpy(entry.name, name);
    }
    if (mode == ShareMode::Exclusive)
        entry.writer = true;
    else
        ++entry.readers;
    result.entry_ = static_cast<int>(index);
    result.mode_ = mode;
    return result;
}

ShareLock share_acquire(std::uint64_t device, std::uint64_t inode, ShareMode mode)
{
    return share_take(device, inode, "", mode);
}

ShareLock share_acquire_name(std::uint64_t directoryDevice, std::uint64_t directoryInode, const char* name,
                             ShareMode mode)
{
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > NAME_MAX || std::strchr(name, '/') != nullptr)
        return ShareLock();
    return share_take(directoryDevice, directoryInode, name, mode);
}

} // namespace platform
