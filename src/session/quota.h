// Quotas: what an account's root may hold (quota_bytes, the sizes of its
// regular files; quota_files, its entries: files, folders and links), and
// the accountants that keep the used amount current. An accountant belongs
// to a root (by its real path), is shared by every session whose account has
// a quota over that root, and is made, by a scan of the whole tree, at the
// first such login; from then on each change a session makes is counted in
// every accountant whose root holds the changed path (a root nested in
// another is counted in both), without a scan. When the last session that
// holds an accountant ends, it goes, and the next login scans again, which
// takes in what was changed from outside meanwhile.
//
// A session is held to its own account's quota, over its own root: what it
// is about to add is reserved first (QuotaChange), so that sessions of one
// account uploading at once cannot together go past it. Sessions of other
// accounts (and anonymous ones) are held to nothing here, but what they
// change is counted too.
#pragma once

#include "platform/tree_usage.h"

#include <cstdint>
#include <memory>
#include <string>

// The largest quota of either kind the settings may give.
inline constexpr std::uint64_t QUOTA_MAX = std::uint64_t{1} << 62;

// An account's quota; 0 for none of that kind.
struct QuotaLimits {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

class QuotaAccountant;

// What a session has of quotas (SessionState::quota), from its login on.
struct SessionQuota {
    // The session's root by its real path, for telling which accountants
    // hold a path it changes; empty before the login.
    std::string root;
    // Its account's quota, and the accountant it is held to (only where the
    // quota is not empty).
    QuotaLimits limits;
    std::shared_ptr<QuotaAccountant> own;
};

// What an accountant holds now, for the tests of its own and STAT.
struct QuotaUsed {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
};

// At a login, once the session's root is open (rootFd, whose text is
// rootText): the session's quota view. With limits, it takes its root's
// accountant, made now by a scan when there is none (a concurrent login of
// the same root waits for that scan). False when the scan cannot read the
// root at all; the login is then refused.
[[nodiscard]] bool quota_session_begin(SessionQuota* quota, int rootFd, const std::string& rootText,
                                       const QuotaLimits& limits);
// At the end of the session: lets go of its accountant.
void quota_session_end(SessionQuota* quota);

// What the session's accountant holds now; zero without one.
[[nodiscard]] QuotaUsed quota_used(const SessionQuota& quota);

// True when some accountant holds diskPath (beneath the session's root):
// only then is it worth measuring what a change there changes.
[[nodiscard]] bool quota_tracks(const SessionQuota& quota, const char* diskPath);
// True when the accountants that hold from and to differ (a rename between
// them changes what each holds).
[[nodiscard]] bool quota_tracks_differently(const SessionQuota& quota, const char* from, const char* to);
// What the entry diskPath holds now (platform::entry_usage_beneath), where
// some accountant holds it; nothing otherwise, or when it is not there.
[[nodiscard]] platform::TreeUsage quota_measure(const SessionQuota& quota, int rootFd, const char* diskPath);

// One change the session makes at diskPath: what it adds is reserved first
// against the session's own quota (reserve), and once it is made (done)
// every accountant that holds the path counts all of it. A change that is
// not made gives back what it reserved.
class QuotaChange {
public:
    QuotaChange(SessionQuota& quota, const char* diskPath) : quota_(quota), diskPath_(diskPath) {}
    ~QuotaChange();
    QuotaChange(const QuotaChange&) = delete;
    QuotaChange& operator=(const QuotaChange&) = delete;

    // Reserves bytes and files more against the session's own quota; false,
    // with nothing reserved, when that would take it past either limit.
    // Always true for a session without a quota.
    [[nodiscard]] bool reserve(std::uint64_t bytes, std::uint64_t files);
    // The change is made: in all, it changed the path's bytes and files by
    // these (less, or negative, as much as it freed); what was reserved is
    // part of it.
    void done(std::int64_t bytes, std::int64_t files);

private:
    SessionQuota& quota_;
    const char* diskPath_;
    std::uint64_t reservedBytes_ = 0;
    std::uint64_t reservedFiles_ = 0;
    bool finished_ = false;
};

// What an upload may add to its session's quota, reserved as its bytes
// arrive: a new name is one entry more, and the file grows by what ends up
// past the size it had (sizeBefore: for an upload written aside the size
// of the file it replaces, which it is written from offset 0 to take the
// place of; written into the file itself, its size, and offset where the
// writing starts, a restart beyond the end growing it by the gap too).
class UploadQuota {
public:
    UploadQuota(SessionQuota& quota, const char* diskPath, bool newName, std::uint64_t sizeBefore,
                std::uint64_t offset)
        : change_(quota, diskPath), newName_(newName), sizeBefore_(sizeBefore), offset_(offset)
    {
    }

    // Before the upload begins: false when a new name finds no entry left,
    // or an upload that grows the file from its first byte not one byte.
    [[nodiscard]] bool begin();
    // Before count more bytes are written: false when they would take the
    // account past its quota.
    [[nodiscard]] bool wrote(std::size_t count);
    // The upload has ended with this change to the path (quota.h, QuotaChange::done).
    void done(std::int64_t bytes, std::int64_t files) { change_.done(bytes, files); }

private:
    // How much the file has grown once written bytes are in.
    [[nodiscard]] std::uint64_t growth(std::uint64_t written) const
    {
        const std::uint64_t end = offset_ + written;
        return end > sizeBefore_ ? end - sizeBefore_ : 0;
    }

    QuotaChange change_;
    bool newName_;
    std::uint64_t sizeBefore_;
    std::uint64_t offset_;
    std::uint64_t written_ = 0;
    // The growth reserved so far.
    std::uint64_t reserved_ = 0;
};
