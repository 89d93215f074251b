// The standard dialect's listing lines and LIST's option tokens: text made
// from an entry's status alone, with no file system access of its own.
#include "session/standard_listing.h"

#include "platform/calendar.h"
#include "session/standard_replies.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends to a fixed buffer, keeping room for a terminator, and remembers
// whether everything fitted.
class LineWriter {
public:
    LineWriter(char* out, std::size_t room) : out_(out), room_(room > 0 ? room - 1 : 0)
    {
        if (room > 0)
            out_[0] = '\0';
    }

    void add(std::string_view text)
    {
        if (text.empty())
            return;
        if (overflow_ || text.size() > room_ - used_) {
            overflow_ = true;
            return;
        }
        std::memcpy(out_ + used_, text.data(), text.size());
        used_ += text.size();
        out_[used_] = '\0';
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    void add_number(unsigned long long value)
    {
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%llu", value);
        add(std::string_view(digits, static_cast<std::size_t>(length)));
    }
    void add_signed(long long value)
    {
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%lld", value);
        add(std::string_view(digits, static_cast<std::size_t>(length)));
    }
    // The length written; 0 when the line did not fit.
    [[nodiscard]] std::size_t length() const { return overflow_ ? 0 : used_; }

private:
    char* out_;
    std::size_t room_;
    std::size_t used_ = 0;
    bool overflow_ = false;
};

char type_letter(platform::FileMode mode)
{
    switch (platform::file_type_of(mode)) {
    case platform::FileType::Directory: return 'd';
    case platform::FileType::Link: return 'l';
    case platform::FileType::Fifo: return 'p';
    case platform::FileType::Socket: return 's';
    case platform::FileType::CharacterDevice: return 'c';
    case platform::FileType::BlockDevice: return 'b';
    case platform::FileType::Regular:
    case platform::FileType::Other: break;
    }
    return '-';
}

// The third letter of a triple: x, or the special bit's letter (lower case
// with x, upper case without).
char execute_letter(bool execute, bool special, char specialLetter)
{
    if (!special)
        return execute ? 'x' : '-';
    return execute ? specialLetter : static_cast<char>(specialLetter - 'a' + 'A');
}

// Whether the session may delete or rename the entry in the directory that
// holds it: a writable, searchable directory of the root, and, when that
// directory is sticky, an entry or directory of the session's own.
bool may_unlink(const ListingContext& context, const ListingEntry& entry)
{
    if (context.readOnly || entry.parent == nullptr || entry.info == nullptr)
        return false;
    const Access parent = access_of(*entry.parent, context.identity);
    if (!parent.write || !parent.search)
        return false;
    const platform::UserId uid = context.identity.uid;
    return (platform::file_mode(*entry.parent) & platform::MODE_STICKY) == 0 || uid == 0 ||
           uid == platform::file_owner(*entry.info) || uid == platform::file_owner(*entry.parent);
}

} // namespace

ListOptions split_list_options(std::string_view argument)
{
    ListOptions options;
    while (!argument.empty() && argument[0] == '-') {
        const std::size_t end = std::min(argument.find(' '), argument.size());
        const std::string_view token = argument.substr(0, end);
        if (token.find_first_of("aA") != std::string_view::npos)
            options.allNames = true;
        argument.remove_prefix(end);
        while (!argument.empty() && argument[0] == ' ')
            argument.remove_prefix(1);
    }
    options.path = argument;
    return options;
}

Access access_of(const platform::FileStatus& info, const platform::Identity& identity)
{
    using namespace platform;
    const FileMode mode = file_mode(info);
    if (identity.uid == 0) {
        const bool anyExecute = (mode & (MODE_OWNER_EXECUTE | MODE_GROUP_EXECUTE | MODE_OTHERS_EXECUTE)) != 0;
        return {true, true, file_type_of(mode) == FileType::Directory || anyExecute};
    }
    if (identity.uid == file_owner(info))
        return {(mode & MODE_OWNER_READ) != 0, (mode & MODE_OWNER_WRITE) != 0, (mode & MODE_OWNER_EXECUTE) != 0};
    const GroupId group = file_group(info);
    const bool inGroup = identity.gid == group ||
                         std::find(identity.groups.begin(), identity.groups.end(), group) != identity.groups.end();
    if (inGroup)
        return {(mode & MODE_GROUP_READ) != 0, (mode & MODE_GROUP_WRITE) != 0, (mode & MODE_GROUP_EXECUTE) != 0};
    return {(mode & MODE_OTHERS_READ) != 0, (mode & MODE_OTHERS_WRITE) != 0, (mode & MODE_OTHERS_EXECUTE) != 0};
}

void format_mode(platform::FileMode mode, char* out)
{
    using namespace platform;
    out[0] = type_letter(mode);
    out[1] = (mode & MODE_OWNER_READ) != 0 ? 'r' : '-';
    out[2] = (mode & MODE_OWNER_WRITE) != 0 ? 'w' : '-';
    out[3] = execute_letter((mode & MODE_OWNER_EXECUTE) != 0, (mode & MODE_SET_USER) != 0, 's');
    out[4] = (mode & MODE_GROUP_READ) != 0 ? 'r' : '-';
    out[5] = (mode & MODE_GROUP_WRITE) != 0 ? 'w' : '-';
    out[6] = execute_letter((mode & MODE_GROUP_EXECUTE) != 0, (mode & MODE_SET_GROUP) != 0, 's');
    out[7] = (mode & MODE_OTHERS_READ) != 0 ? 'r' : '-';
    out[8] = (mode & MODE_OTHERS_WRITE) != 0 ? 'w' : '-';
    out[9] = execute_letter((mode & MODE_OTHERS_EXECUTE) != 0, (mode & MODE_STICKY) != 0, 't');
}

std::size_t format_ls_date(char* out, std::time_t modified, std::time_t now)
{
    std::tm utc{};
    if (!platform::utc_calendar(modified, &utc)) {
        // Beyond what the calendar shows: the epoch's day stands in.
        utc = std::tm{};
        utc.tm_mday = 1;
        utc.tm_year = 70;
    }
    // The age in unsigned arithmetic, which cannot overflow for any pair.
    const bool recent = modified <= now && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(modified) <
                                               static_cast<std::uint64_t>(SIX_MONTHS_SECONDS);
    char text[32];
    const int length = recent ? std::snprintf(text, sizeof text, "%s %2d %02d:%02d", MONTHS[utc.tm_mon], utc.tm_mday,
                                              utc.tm_hour, utc.tm_min)
                              : std::snprintf(text, sizeof text, "%s %2d %5lld", MONTHS[utc.tm_mon], utc.tm_mday,
                                              static_cast<long long>(utc.tm_year) + 1900);
    const auto size = static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1));
    std::memcpy(out, text, size);
    return size;
}

std::string format_fact_time(std::time_t seconds)
{
    std::tm utc{};
    if (!platform::utc_calendar(seconds, &utc) || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string_view fact_type(const ListingEntry& entry)
{
    if (entry.name == ".")
        return "cdir";
    if (entry.name == "..")
        return "pdir";
    if (entry.info != nullptr && platform::file_type(*entry.info) == platform::FileType::Directory)
        return "dir";
    if (entry.info != nullptr && platform::file_type(*entry.info) == platform::FileType::Link)
        return "OS.unix=slink";
    return "file";
}

std::string fact_perm(const ListingContext& context, const ListingEntry& entry)
{
    std::string perm;
    if (entry.info == nullptr)
        return perm;
    const Access self = access_of(*entry.info, context.identity);
    const bool unlink = may_unlink(context, entry);
    const bool change = !context.readOnly;
    const platform::FileType type = platform::file_type(*entry.info);
    // The anonymous upload folder: files may be stored in it and it may be
    // entered, nothing more, whatever else the session may do.
    if (type == platform::FileType::Directory && !context.uploadFolderEntry.empty() &&
        entry.name == context.uploadFolderEntry) {
        if (self.write && self.search)
            perm += 'c';
        if (self.search)
            perm += 'e';
        return perm;
    }
    if (type == platform::FileType::Directory) {
        const bool fill = change && self.write && self.search;
        if (fill)
            perm += 'c';
        if (unlink)
            perm += 'd';
        if (self.search)
            perm += 'e';
        if (unlink && context.canRename)
            perm += 'f';
        if (self.read && self.search)
            perm += 'l';
        if (fill)
            perm += "mp";
        return perm;
    }
    // Only a regular file is ever read or written; anything else can only
    // be deleted or renamed.
    const bool regular = type == platform::FileType::Regular;
    if (regular && change && self.write && context.canAppend)
        perm += 'a';
    if (unlink)
        perm += 'd';
    if (unlink && context.canRename)
        perm += 'f';
    if (regular && self.read)
        perm += 'r';
    if (regular && change && self.write)
        perm += 'w';
    return perm;
}

std::size_t format_ls_line(char* out, std::size_t room, const ListingContext& context, const ListingEntry& entry)
{
    if (entry.info == nullptr)
        return 0;
    const platform::FileStatus& info = *entry.info;
    LineWriter line(out, room);
    char mode[10];
    format_mode(platform::file_mode(info), mode);
    line.add(std::string_view(mode, sizeof mode));
    line.add(' ');
    line.add_number(platform::file_links(info));
    line.add(' ');
    if (entry.owner.empty())
        line.add_number(platform::file_owner(info));
    else
        line.add(entry.owner);
    line.add(' ');
    if (entry.group.empty())
        line.add_number(platform::file_group(info));
    else
        line.add(entry.group);
    line.add(' ');
    line.add_signed(platform::file_size(info));
    line.add(' ');
    char date[32];
    line.add(std::string_view(date, format_ls_date(date, platform::file_modified(info), context.now)));
    line.add(' ');
    line.add(entry.name);
    line.add(STD_END);
    return line.length();
}

std::size_t format_name_line(char* out, std::size_t room, const ListingContext& /*context*/, const ListingEntry& entry)
{
    LineWriter line(out, room);
    line.add(entry.name);
    line.add(STD_END);
    return line.length();
}

std::size_t format_facts_line(char* out, std::size_t room, const ListingContext& context, const ListingEntry& entry)
{
    if (entry.info == nullptr)
        return 0;
    const platform::FileStatus& info = *entry.info;
    LineWriter line(out, room);
    line.add("type=");
    line.add(fact_type(entry));
    line.add(';');
    if (!platform::is_directory(info)) {
        line.add("size=");
        line.add_signed(platform::file_size(info));
        line.add(';');
    }
    const std::string modified = format_fact_time(platform::file_modified(info));
    if (!modified.empty()) {
        line.add("modify=");
        line.add(modified);
        line.add(';');
    }
    line.add("perm=");
    line.add(fact_perm(context, entry));
    line.add(";unique=");
    line.add_number(platform::file_device(info));
    char inode[24];
    const int length =
        std::snprintf(inode, sizeof inode, "-%llx;", static_cast<unsigned long long>(platform::file_number(info)));
    line.add(std::string_view(inode, static_cast<std::size_t>(length)));
    line.add(' ');
    line.add(entry.name);
    line.add(STD_END);
    return line.length();
}
