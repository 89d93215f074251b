// The quota accountants: one per root that an account with a quota has, in a
// process-wide list that sessions look through when they change something.
#include "session/quota.h"

#include "platform/named_file.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

class QuotaAccountant {
public:
    explicit QuotaAccountant(std::string root) : root_(std::move(root)) {}
    ~QuotaAccountant();
    QuotaAccountant(const QuotaAccountant&) = delete;
    QuotaAccountant& operator=(const QuotaAccountant&) = delete;

    [[nodiscard]] const std::string& root() const { return root_; }

    // Adds what may be added within limits (0: no limit of that kind).
    [[nodiscard]] bool try_add(std::uint64_t bytes, std::uint64_t files, const QuotaLimits& limits)
    {
        std::lock_guard lock(mutex_);
        // Limits are at most QUOTA_MAX, so the room fits a signed count; a
        // count below 0 (what went was never counted) is taken as 0.
        const auto within = [](std::int64_t used, std::uint64_t more, std::uint64_t limit) {
            const std::int64_t room = static_cast<std::int64_t>(limit) - std::max<std::int64_t>(used, 0);
            return more == 0 || limit == 0 || (room > 0 && more <= static_cast<std::uint64_t>(room));
        };
        if (!within(used_.bytes, bytes, limits.bytes) || !within(used_.files, files, limits.files))
            return false;
        used_.bytes += static_cast<std::int64_t>(bytes);
        used_.files += static_cast<std::int64_t>(files);
        return true;
    }
    void add(std::int64_t bytes, std::int64_t files)
    {
        std::lock_guard lock(mutex_);
        used_.bytes += bytes;
        used_.files += files;
    }
    void set(const platform::TreeUsage& usage)
    {
        std::lock_guard lock(mutex_);
        used_.bytes = static_cast<std::int64_t>(usage.bytes);
        used_.files = static_cast<std::int64_t>(usage.entries);
    }
    [[nodiscard]] QuotaUsed used()
    {
        std::lock_guard lock(mutex_);
        return used_;
    }

    // Held while the first login scans the tree; scanned once it has.
    std::mutex scanMutex;
    bool scanned = false;

private:
    const std::string root_;
    std::mutex mutex_;
    QuotaUsed used_;
};

namespace {

// Every accountant that a session holds, by its root; expired entries are
// dropped when the next one is made. liveAccountants lets a change skip the
// list (and its lock) while there is none, as with no quota at all.
std::mutex registryMutex;
std::vector<std::weak_ptr<QuotaAccountant>> accountants;
std::atomic<int> liveAccountants{0};

// The path beneath the session's root as a path of the machine.
std::string machine_path(const SessionQuota& quota, const char* diskPath)
{
    std::string path = quota.root;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + diskPath;
}

// True when root holds path strictly beneath it.
bool holds(const std::string& root, const std::string& path)
{
    if (root == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The accountants that hold diskPath.
std::vector<std::shared_ptr<QuotaAccountant>> holders_of(const SessionQuota& quota, const char* diskPath)
{
    std::vector<std::shared_ptr<QuotaAccountant>> found;
    if (liveAccountants.load() == 0 || quota.root.empty())
        return found;
    const std::string path = machine_path(quota, diskPath);
    std::lock_guard lock(registryMutex);
    for (const std::weak_ptr<QuotaAccountant>& entry : accountants) {
        if (std::shared_ptr<QuotaAccountant> accountant = entry.lock(); accountant && holds(accountant->root(), path))
            found.push_back(std::move(accountant));
    }
    return found;
}

// The accountant of root: the one there is, or a new one in the list.
std::shared_ptr<QuotaAccountant> accountant_of(const std::string& root)
{
    std::lock_guard lock(registryMutex);
    std::erase_if(accountants, [](const std::weak_ptr<QuotaAccountant>& entry) { return entry.expired(); });
    for (const std::weak_ptr<QuotaAccountant>& entry : accountants) {
        if (std::shared_ptr<QuotaAccountant> accountant = entry.lock(); accountant && accountant->root() == root)
            return accountant;
    }
    auto made = std::make_shared<QuotaAccountant>(root);
    accountants.push_back(made);
    ++liveAccountants;
    return made;
}

} // namespace

QuotaAccountant::~QuotaAccountant()
{
    --liveAccountants;
}

bool quota_session_begin(SessionQuota* quota, int rootFd, const std::string& rootText, const QuotaLimits& limits)
{
    // The root as the machine names it, links resolved ("/" between its
    // parts on every system), as the paths of every session are compared.
    quota->root = platform::resolved_path(rootText).value_or(rootText);
    quota->limits = limits;
    quota->own.reset();
    if (limits.bytes == 0 && limits.files == 0)
        return true;
    std::shared_ptr<QuotaAccountant> accountant = accountant_of(quota->root);
    std::lock_guard scan(accountant->scanMutex);
    if (!accountant->scanned) {
        platform::TreeUsage usage;
        if (!platform::tree_usage_beneath(rootFd, ".", &usage))
            return false;
        accountant->set(usage);
        accountant->scanned = true;
    }
    quota->own = std::move(accountant);
    return true;
}

void quota_session_end(SessionQuota* quota)
{
    quota->own.reset();
    quota->root.clear();
    quota->limits = {};
}

QuotaUsed quota_used(const SessionQuota& quota)
{
    return quota.own ? quota.own->used() : QuotaUsed{};
}

bool quota_tracks(const SessionQuota& quota, const char* diskPath)
{
    return !holders_of(quota, diskPath).empty();
}

bool quota_tracks_differently(const SessionQuota& quota, const char* from, const char* to)
{
    return holders_of(quota, from) != holders_of(quota, to);
}

platform::TreeUsage quota_measure(const SessionQuota& quota, int rootFd, const char* diskPath)
{
    platform::TreeUsage usage;
    if (quota_tracks(quota, diskPath) && !platform::entry_usage_beneath(rootFd, diskPath, &usage))
        usage = {};
    return usage;
}

QuotaChange::~QuotaChange()
{
    if (!finished_ && quota_.own && (reservedBytes_ != 0 || reservedFiles_ != 0))
        quota_.own->add(-static_cast<std::int64_t>(reservedBytes_), -static_cast<std::int64_t>(reservedFiles_));
}

bool QuotaChange::reserve(std::uint64_t bytes, std::uint64_t files)
{
    if (!quota_.own)
        return true;
    if (!quota_.own->try_add(bytes, files, quota_.limits))
        return false;
    reservedBytes_ += bytes;
    reservedFiles_ += files;
    return true;
}

void QuotaChange::done(std::int64_t bytes, std::int64_t files)
{
    finished_ = true;
    const auto reservedBytes = static_cast<std::int64_t>(reservedBytes_);
    const auto reservedFiles = static_cast<std::int64_t>(reservedFiles_);
    bool ownCounted = false;
    for (const std::shared_ptr<QuotaAccountant>& accountant : holders_of(quota_, diskPath_)) {
        if (accountant == quota_.own) {
            accountant->add(bytes - reservedBytes, files - reservedFiles);
            ownCounted = true;
        } else {
            accountant->add(bytes, files);
        }
    }
    // A path the session's own root does not hold (its root itself) keeps
    // nothing of what was reserved.
    if (!ownCounted && quota_.own)
        quota_.own->add(-reservedBytes, -reservedFiles);
}

bool UploadQuota::begin()
{
    // The gap of a restart beyond the end, and, where the first byte grows
    // the file, that byte, are reserved now, so that an upload into a full
    // quota is refused before its 150.
    const std::uint64_t first = growth(0) + (offset_ >= sizeBefore_ ? 1 : 0);
    if (!change_.reserve(first, newName_ ? 1 : 0))
        return false;
    reserved_ = first;
    return true;
}

bool UploadQuota::wrote(std::size_t count)
{
    const std::uint64_t written = written_ + count;
    if (growth(written) > reserved_) {
        if (!change_.reserve(growth(written) - reserved_, 0))
            return false;
        reserved_ = growth(written);
    }
    written_ = written;
    return true;
}
