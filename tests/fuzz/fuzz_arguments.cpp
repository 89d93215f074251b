// Fuzzes the numeric arguments of the standard dialect: REST's byte offset
// through its handler, and MFMT's time stamp through the dialect's gate (which
// refuses a read-only account what writes) and its handler, as the session's
// line handler runs them, on a session whose root holds a file "f.txt" and a
// directory "d".
//
// Input: one byte choosing the command (even: REST, odd: MFMT) and, for
// MFMT, whether the account is read-only (a high bit), then the argument up
// to the first NUL byte (nothing after the first byte: no argument at all).
//
// REST, by a model that reads the digits itself: an argument of one or more
// decimal digits whose value fits in 64 bits is taken ("350 Restarting at
// N. ..." with N that value in plain decimal, and the session's offset is
// N); anything else, a value past 2^64 - 1 included, is answered 501 and
// the offset stays as it was.
//
// MFMT "YYYYMMDDHHMMSS path", by a model with a calendar of its own (the
// Gregorian one, years 0000 to 9999): fourteen decimal digits naming a day
// that exists, an hour up to 23, a minute and a second up to 59, then a
// space and a path; a second of 60 (a leap second) may be taken or not, and
// is then the next second. Invariants:
//   - a stamp that is not such a time is answered 501, and nothing changes;
//   - a valid stamp on a path that is not "/f.txt" (as the standard path
//     rules read it), or from a read-only account, is answered 550, and
//     nothing changes;
//   - a valid stamp on "/f.txt" is answered "213 Modify=<stamp>; /f.txt",
//     and the file's modification time is then exactly that time, UTC.
#include "fuzz_argument.h"
#include "fuzz_check.h"

#include "platform/file.h"
#include "session/line_reader.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/session_state.h"
#include "session/slots.h"
#include "session/standard_paths.h"
#include "session/standard_replies.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char argumentBuffer[RECEIVE_BUFFER_SIZE];
char reply[REPLY_BUFFER_SIZE];
constexpr std::uint64_t EARLIER_OFFSET = 0xDEADBEEF;
// The file's time before each MFMT: 2001-09-09 01:46:40 UTC.
constexpr std::int64_t EARLIER_TIME = 1000000000;

// The session's root, made once per process and removed at its end: the
// file and the directory MFMT may name.
struct Root {
    std::string path;
    platform::Descriptor descriptor;
    Root()
    {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/kavlune-fuzz-arguments-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "no temporary root");
        path = pattern;
        const int fd = ::open((path + "/f.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        FUZZ_CHECK(fd >= 0 && ::mkdir((path + "/d").c_str(), 0755) == 0, "the root's entries cannot be made");
        ::close(fd);
        descriptor = platform::open_directory(path.c_str());
        FUZZ_CHECK(descriptor.valid(), "the root cannot be opened");
    }
    ~Root()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    static Root& root()
    {
        static Root made;
        return made;
    }
};

std::int64_t file_time()
{
    struct stat info {};
    FUZZ_CHECK(::stat((Root::root().path + "/f.txt").c_str(), &info) == 0, "the file has gone");
    FUZZ_CHECK(info.st_mtim.tv_nsec == 0, "a time with a fraction of a second");
    return info.st_mtim.tv_sec;
}

void set_file_time(std::int64_t seconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    FUZZ_CHECK(::utimensat(AT_FDCWD, (Root::root().path + "/f.txt").c_str(), times, 0) == 0,
               "the file's time cannot be set");
}

std::optional<std::uint64_t> model_offset(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// REST's handler, as the dialect's command table has it.
CommandHandler rest_handler()
{
    for (const CommandEntry& entry : standard_profile().commands) {
        if (entry.name == "rest")
            return entry.handler;
    }
    FUZZ_CHECK(false, "the standard dialect has no REST");
    return nullptr;
}

void check_rest(std::string_view text, char* argument)
{
    SessionState& state = session_state(0);
    state.restOffset = EARLIER_OFFSET;
    static const CommandHandler rest = rest_handler();
    rest(0, argument, reply);
    const std::string_view answer(reply, ::strnlen(reply, sizeof reply));
    const std::optional<std::uint64_t> expected = argument != nullptr ? model_offset(text) : std::nullopt;
    if (!expected) {
        FUZZ_CHECK(answer == STD_RESTART_BAD, "a bad offset was not answered 501");
        FUZZ_CHECK(state.restOffset == EARLIER_OFFSET, "a bad offset changed the restart offset");
        return;
    }
    const std::string taken = "350 Restarting at " + std::to_string(*expected) + ". Send STORE or RETRIEVE.\r\n";
    FUZZ_CHECK(answer == taken, "the offset was not taken as written");
    FUZZ_CHECK(state.restOffset == *expected, "the restart offset is not the one named");
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(unsigned y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// The stamp's time, when the model takes it; leapSecond when its second is
// 60 (the time is then that of second 59, plus one).
std::optional<std::int64_t> model_stamp(std::string_view stamp, bool* leapSecond)
{
    *leapSecond = false;
    if (stamp.size() != 14)
        return std::nullopt;
    for (char c : stamp) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    auto field = [&stamp](std::size_t at, std::size_t width) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + width; ++i)
            value = value * 10 + static_cast<unsigned>(stamp[i] - '0');
        return value;
    };
    const unsigned year = field(0, 4), month = field(4, 2), day = field(6, 2);
    const unsigned hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    *leapSecond = second == 60;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

void check_mfmt(std::string_view text, char* argument, bool readOnly)
{
    SessionState& state = session_state(0);
    state.readOnly = readOnly;
    set_file_time(EARLIER_TIME);
    const Profile& profile = standard_profile();
    const GateFacts facts{.loginState = LoggedIn,
                          .readOnly = readOnly,
                          .secured = false,
                          .securedLogin = false,
                          .held = nullptr,
                          .argument = argument};
    const GateDecision decision = profile.gate(profile, facts, "mfmt");
    if (decision.entry != nullptr)
        decision.entry->handler(0, argument, reply);
    else
        reply_set(reply, decision.reply);
    const std::string_view answer(reply, ::strnlen(reply, sizeof reply));
    const std::size_t space = text.find(' ');
    bool leapSecond = false;
    const std::optional<std::int64_t> time =
        argument != nullptr && space != std::string_view::npos ? model_stamp(text.substr(0, space), &leapSecond)
                                                               : std::nullopt;
    if (!time || (leapSecond && answer == STD_MFMT_BAD)) {
        FUZZ_CHECK(answer == STD_MFMT_BAD, "a bad stamp was not answered 501");
        FUZZ_CHECK(file_time() == EARLIER_TIME, "a bad stamp changed the file's time");
        return;
    }
    std::string path;
    const bool names_the_file =
        virtual_path_of("/", text.substr(space + 1), &path) && path == "/f.txt" && !text.substr(space + 1).empty();
    if (!names_the_file || readOnly) {
        FUZZ_CHECK(answer == STD_FILE_FAILED, "MFMT of anything but the file, or read-only, was not answered 550");
        FUZZ_CHECK(file_time() == EARLIER_TIME, "a refused MFMT changed the file's time");
        return;
    }
    FUZZ_CHECK(answer == "213 Modify=" + std::string(text.substr(0, space)) + "; /f.txt\r\n",
               "the answer is not the stamp and the file");
    FUZZ_CHECK(file_time() == *time, "the file's time is not the stamp's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > STREAM_LINE_MAX)
        return 0;
    Root& root = Root::root();
    SessionState& state = session_state(0);
    state.profile = &standard_profile();
    state.rootFd = root.descriptor.get();
    state.virtualDir = "/";
    const auto [argument, text] = fuzz_argument(data, size, argumentBuffer);
    std::memset(reply, 0x55, 256);
    if (data[0] % 2 == 0)
        check_rest(text, argument);
    else
        check_mfmt(text, argument, data[0] >= 0xC0);
    return 0;
}
