// Real FTP clients from Debian (curl, lftp, Python's ftplib, tnftp, rclone)
// against the standard dialect. Each case starts the server on a fresh root,
// drives one client through one operation in one data connection mode,
// bounded in time, and checks the bytes on disk, the bytes downloaded, or
// what the client made of a listing. The clients that speak FTPS (all but
// tnftp) run the operations that move data once more over TLS, against a
// server that requires it (tls = "required", a data connection must resume
// its control connection's session), checking the server's chain against
// the test's own authority. A failing case prints every command the client
// sent and every reply it got, and the server's log.
#include "ftp_test_support.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kt;

// A client still running after this is killed and its case fails, so a
// hanging client can never hang the run. Every client also gets time limits
// of its own, well inside this one.
constexpr Millis CLIENT_LIMIT = 30000ms;

// How the data connections are made. Passive and Active are the client's
// own choice of commands (curl and tnftp try EPSV and EPRT first and fall
// back to PASV and PORT without a word); the Plain modes make curl use PASV
// and PORT only, so that both forms of each are run without a fallback.
enum class Mode { Passive, Active, PassivePlain, ActivePlain };

// Resume continues a download into a local file that has its first part,
// Reput an upload onto a remote file that has its first part.
enum class Operation { List, Download, Upload, Resume, Reput, Mkdir, Rmdir, Delete, Rename };

const char* mode_name(Mode mode)
{
    switch (mode) {
    case Mode::Passive: return "passive";
    case Mode::Active: return "active";
    case Mode::PassivePlain: return "pasv";
    case Mode::ActivePlain: return "port";
    }
    return "?";
}

bool is_passive(Mode mode)
{
    return mode == Mode::Passive || mode == Mode::PassivePlain;
}

void PrintTo(Mode mode, std::ostream* os)
{
    *os << mode_name(mode);
}

const char* operation_name(Operation operation)
{
    switch (operation) {
    case Operation::List: return "list";
    case Operation::Download: return "download";
    case Operation::Upload: return "upload";
    case Operation::Resume: return "resume";
    case Operation::Reput: return "reput";
    case Operation::Mkdir: return "mkdir";
    case Operation::Rmdir: return "rmdir";
    case Operation::Delete: return "delete";
    case Operation::Rename: return "rename";
    }
    return "?";
}

bool moves_data(Operation operation)
{
    return operation == Operation::List || operation == Operation::Download || operation == Operation::Upload ||
           operation == Operation::Resume || operation == Operation::Reput;
}

// ---------------------------------------------------------------- content

// Bytes of every value in an order that repeats nowhere near a block size.
std::string pattern_bytes(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// CR LF and a bare LF: a client or server that moves them as text changes them.
const std::string HELLO = "Hello from Kavlune\r\nsecond line\n";
const std::string GONE = "to be deleted\n";
const std::string INNER = "inner file\r\n";
const std::string UPLOAD_TEXT = "line one\r\nline two\nline three\r\n";

// Larger than the server's send unit (1 MiB) and no multiple of it.
const std::string& big_content()
{
    static const std::string bytes = pattern_bytes(3 * 1024 * 1024 + 12345, 1);
    return bytes;
}

const std::string& upload_content()
{
    static const std::string bytes = pattern_bytes(1024 * 1024 + 777, 2);
    return bytes;
}

// The resumed download starts from a local file of this many bytes, all 'X'
// and unlike the server's, so that a client that fetched the whole file
// again, or a server that ignored REST, shows in the result. The resumed
// upload starts from a remote file of as many bytes, all 'Y'.
constexpr std::size_t RESUME_AT = 1024 * 1024 + 3;

// Equal bytes, or where they first differ.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, the first difference at byte " << at;
}

// ---------------------------------------------------------------- clients

// Where a client works: the server's port and the client's own folder;
// with tls, over TLS, checking the server's chain against authority.
struct Job {
    int port;
    Mode mode;
    std::string local;
    std::string home;
    bool tls = false;
    std::string authority = {};

    [[nodiscard]] std::string at(const std::string& name) const { return local + "/" + name; }
    [[nodiscard]] std::string url(const std::string& path = "") const
    {
        return "ftp://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
};

// One run of a client program.
struct Invocation {
    std::vector<std::string> args;
    std::string stdinText = {};
    std::vector<std::string> env = {};
    // Texts its verbose output must hold, and must not: the commands of the
    // mode asked for, and none of those a silent fallback would use.
    std::vector<std::string> mustSee = {};
    std::vector<std::string> mustNotSee = {};
};

// One entry of a listing as a client understood it.
struct Entry {
    std::string name;
    std::optional<bool> isDir = {};
    std::optional<std::uint64_t> size = {};
};

// A listing as the client presents it (several where a client has several
// ways to list), under a caption for messages.
struct View {
    std::string caption;
    std::vector<Entry> entries;
};

struct ClientOutput {
    std::string out;
    std::string err;
};

struct Client {
    const char* name;
    const char* binary;
    bool hasActive;
    bool hasPlainModes;
    bool canResume;
    // It speaks FTPS, and (hasActiveTls) makes its active data connections
    // TLS too: Debian 12's curl accepts the server's connection and then
    // reads it in clear, so that no handshake ever comes (the server ends
    // it at data_timeout with 425).
    bool hasTls;
    bool hasActiveTls;
    // tnftp reads its commands from standard input and exits 0 whatever
    // became of them; its results are checked on disk only.
    bool exitCodeTells;
    std::vector<Invocation> (*plan)(Operation, const Job&);
    std::vector<View> (*listing)(const Job&, const ClientOutput&);
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::optional<std::uint64_t> number_of(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

// A line of an `ls -l` listing: type and size from its columns, the name
// after the date (a name here has no spaces).
std::optional<Entry> long_listing_entry(const std::string& line)
{
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 9 || words[0].size() != 10)
        return std::nullopt;
    return Entry{words.back(), words[0][0] == 'd', number_of(words[4])};
}

// ---- curl: one URL per transfer; listing by NLST (--list-only), the other
// operations as quoted commands before a listing.

Invocation curl(const Job& job, std::vector<std::string> args)
{
    Invocation run;
    run.args = {"/usr/bin/curl", "-q", "-sS", "-v", "--max-time", "20", "--connect-timeout", "10", "-u", "bob:secret"};
    if (job.tls)
        run.args.insert(run.args.end(), {"--ssl-reqd", "--cacert", job.authority});
    switch (job.mode) {
    case Mode::Passive:
        run.mustSee = {"> EPSV", "< 229 "};
        run.mustNotSee = {"> PASV"};
        break;
    case Mode::Active:
        run.args.insert(run.args.end(), {"-P", "127.0.0.1"});
        run.mustSee = {"> EPRT |1|127.0.0.1|", "< 200 "};
        run.mustNotSee = {"> PORT"};
        break;
    case Mode::PassivePlain:
        run.args.push_back("--disable-epsv");
        run.mustSee = {"> PASV", "< 227 "};
        break;
    case Mode::ActivePlain:
        run.args.insert(run.args.end(), {"-P", "127.0.0.1", "--disable-eprt"});
        run.mustSee = {"> PORT 127,0,0,1,"};
        break;
    }
    if (job.tls)
        run.mustSee.insert(run.mustSee.end(), {"< 234 ", "> PROT P", "< 200 PROT now Private."});
    run.args.insert(run.args.end(), args.begin(), args.end());
    return run;
}

Invocation curl_quoted(const Job& job, const std::vector<std::string>& commands)
{
    std::vector<std::string> args;
    for (const std::string& command : commands)
        args.insert(args.end(), {"-Q", command});
    args.insert(args.end(), {"--list-only", "-o", job.at("listing.txt"), job.url()});
    return curl(job, args);
}

std::vector<Invocation> curl_plan(Operation operation, const Job& job)
{
    switch (operation) {
    case Operation::List: return {curl(job, {"--list-only", job.url()})};
    case Operation::Download:
        return {curl(job, {"-o", job.at("hello.txt"), job.url("hello.txt"), "-o", job.at("big.bin"),
                           job.url("big.bin"), "-o", job.at("inner.txt"), job.url("sub/inner.txt")})};
    case Operation::Upload:
        return {curl(job, {"-T", job.at("up.bin"), job.url("up.bin"), "-T", job.at("up.txt"), job.url("sub/up.txt")})};
    case Operation::Resume: return {curl(job, {"-C", "-", "-o", job.at("part.bin"), job.url("big.bin")})};
    case Operation::Reput: return {curl(job, {"-C", "-", "-T", job.at("up.bin"), job.url("part.bin")})};
    case Operation::Mkdir: return {curl_quoted(job, {"MKD newdir"})};
    case Operation::Rmdir: return {curl_quoted(job, {"RMD olddir"})};
    case Operation::Delete: return {curl_quoted(job, {"DELE gone.txt"})};
    case Operation::Rename: return {curl_quoted(job, {"RNFR hello.txt", "RNTO renamed.txt"})};
    }
    return {};
}

std::vector<View> curl_listing(const Job& /*job*/, const ClientOutput& output)
{
    View names{"curl --list-only", {}};
    for (const std::string& line : lines_of(output.out)) {
        if (!line.empty())
            names.entries.push_back({line});
    }
    return {names};
}

// ---- lftp: one script per run, failing at the first command that fails.

std::vector<Invocation> lftp_plan(Operation operation, const Job& job)
{
    std::string script = "set cmd:fail-exit yes\n"
                         "set net:timeout 10\n"
                         "set net:max-retries 1\n"
                         "set net:reconnect-interval-base 1\n"
                         "set xfer:clobber on\n"
                         // Never go on in the background, holding the output open.
                         "set cmd:move-background no\n"
                         "debug 5\n";
    // Over TLS on both connections, or (lftp asks for TLS where FEAT names
    // it) in clear.
    script += job.tls ? "set ftp:ssl-force yes\nset ftp:ssl-protect-data yes\nset ssl:ca-file " + job.authority + "\n"
                      : std::string("set ftp:ssl-allow no\n");
    script += is_passive(job.mode) ? "set ftp:passive-mode on\n" : "set ftp:passive-mode off\n";
    script += "open -u bob,secret " + job.url() + "\n";
    switch (operation) {
    case Operation::List: script += "cls -1 -F -s --filesize --block-size=1\n"; break;
    case Operation::Download:
        script += "get hello.txt -o " + job.at("hello.txt") + "\nget big.bin -o " + job.at("big.bin") +
                  "\nget sub/inner.txt -o " + job.at("inner.txt") + "\n";
        break;
    case Operation::Upload:
        script += "put " + job.at("up.bin") + " -o up.bin\nput " + job.at("up.txt") + " -o sub/up.txt\n";
        break;
    case Operation::Resume: script += "get -c big.bin -o " + job.at("part.bin") + "\n"; break;
    case Operation::Reput: script += "put -c " + job.at("up.bin") + " -o part.bin\n"; break;
    case Operation::Mkdir: script += "mkdir newdir\n"; break;
    case Operation::Rmdir: script += "rmdir olddir\n"; break;
    case Operation::Delete: script += "rm gone.txt\n"; break;
    case Operation::Rename: script += "mv hello.txt renamed.txt\n"; break;
    }
    Invocation run{{"/usr/bin/lftp", "--norc", "-c", script}};
    // lftp turns to the other mode by itself when one fails.
    if (is_passive(job.mode)) {
        run.mustSee = {"---> PASV", "<--- 227 "};
        run.mustNotSee = {"---> PORT", "---> EPRT"};
    } else {
        run.mustSee = {"---> PORT 127,0,0,1,"};
        run.mustNotSee = {"---> PASV", "---> EPSV"};
    }
    if (job.tls)
        run.mustSee.insert(run.mustSee.end(), {"---> AUTH TLS", "<--- 234 ", "---> PROT P"});
    return {run};
}

// `cls -F -s --filesize`: "    SIZE name" for a file, "         name/" for a folder.
std::vector<View> lftp_listing(const Job& /*job*/, const ClientOutput& output)
{
    View view{"lftp cls", {}};
    for (const std::string& line : lines_of(output.out)) {
        std::vector<std::string> words = words_of(line);
        if (words.empty())
            continue;
        Entry entry;
        if (words.size() == 2)
            entry.size = number_of(words[0]);
        entry.name = words.back();
        entry.isDir = entry.name.size() > 1 && entry.name.back() == '/';
        if (*entry.isDir)
            entry.name.pop_back();
        view.entries.push_back(entry);
    }
    return {view};
}

// ---- Python's ftplib, through tests/interop/ftplib_client.py.

std::vector<Invocation> ftplib_plan(Operation operation, const Job& job)
{
    Invocation run{{"/usr/bin/python3", KAVLUNE_INTEROP_DIR "/ftplib_client.py"}};
    if (job.tls)
        run.args.push_back("--tls=" + job.authority);
    run.args.insert(run.args.end(), {"127.0.0.1", std::to_string(job.port), "bob", "secret",
                                     is_passive(job.mode) ? "passive" : "active"});
    std::vector<std::string> args;
    switch (operation) {
    case Operation::List: args = {"list"}; break;
    case Operation::Download:
        args = {"download", "hello.txt", job.at("hello.txt"), "big.bin", job.at("big.bin"), "sub/inner.txt",
                job.at("inner.txt")};
        break;
    case Operation::Upload: args = {"upload", job.at("up.bin"), "up.bin", job.at("up.txt"), "sub/up.txt"}; break;
    case Operation::Resume: args = {"resume", "big.bin", job.at("part.bin")}; break;
    case Operation::Reput: args = {"reput", job.at("up.bin"), "part.bin"}; break;
    case Operation::Mkdir: args = {"mkdir", "newdir"}; break;
    case Operation::Rmdir: args = {"rmdir", "olddir"}; break;
    case Operation::Delete: args = {"delete", "gone.txt"}; break;
    case Operation::Rename: args = {"rename", "hello.txt", "renamed.txt"}; break;
    }
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.mustSee = {is_passive(job.mode) ? "'PASV'" : "'PORT 127,0,0,1,"};
    if (job.tls)
        run.mustSee.insert(run.mustSee.end(), {"'AUTH TLS'", "'PROT P'", "'200 PROT now Private.'"});
    return {run};
}

// The script prints "mlsd\tTYPE\tSIZE\tNAME", "nlst\tNAME" and "dir\tLINE".
std::vector<View> ftplib_listing(const Job& /*job*/, const ClientOutput& output)
{
    View mlsd{"ftplib mlsd()", {}};
    View nlst{"ftplib nlst()", {}};
    View dir{"ftplib dir()", {}};
    for (const std::string& line : lines_of(output.out)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        if (fields.size() == 4 && fields[0] == "mlsd") {
            // cdir and pdir stand for the folder itself and its parent.
            if (fields[1] == "cdir" || fields[1] == "pdir")
                continue;
            mlsd.entries.push_back({fields[3], fields[1] == "dir", number_of(fields[2])});
        } else if (fields.size() == 2 && fields[0] == "nlst") {
            nlst.entries.push_back({fields[1]});
        } else if (fields.size() == 2 && fields[0] == "dir") {
            std::optional<Entry> entry = long_listing_entry(fields[1]);
            dir.entries.push_back(entry ? *entry : Entry{"unreadable line: " + fields[1]});
        }
    }
    return {mlsd, nlst, dir};
}

// ---- tnftp: commands on standard input; listings into local files.

std::vector<Invocation> tnftp_plan(Operation operation, const Job& job)
{
    std::string script = "user bob secret\nbinary\n";
    script += is_passive(job.mode) ? "passive on\n" : "passive off\n";
    switch (operation) {
    case Operation::List: script += "nlist . " + job.at("nlist.txt") + "\nls . " + job.at("ls.txt") + "\n"; break;
    case Operation::Download:
        script += "get hello.txt " + job.at("hello.txt") + "\nget big.bin " + job.at("big.bin") +
                  "\nget sub/inner.txt " + job.at("inner.txt") + "\n";
        break;
    case Operation::Upload: script += "put " + job.at("up.bin") + " up.bin\nput " + job.at("up.txt") + " sub/up.txt\n"; break;
    case Operation::Resume: script += "reget big.bin " + job.at("part.bin") + "\n"; break;
    // tnftp has no reput: "restart" gives the offset of the next put.
    case Operation::Reput:
        script += "restart " + std::to_string(RESUME_AT) + "\nput " + job.at("up.bin") + " part.bin\n";
        break;
    case Operation::Mkdir: script += "mkdir newdir\n"; break;
    case Operation::Rmdir: script += "rmdir olddir\n"; break;
    case Operation::Delete: script += "delete gone.txt\n"; break;
    case Operation::Rename: script += "rename hello.txt renamed.txt\n"; break;
    }
    script += "quit\n";
    // -n: no automatic login, -i: no prompts, -v -d: replies and commands
    // shown, -q 20: give up on a connection stalled for 20 seconds.
    Invocation run{{"/usr/bin/tnftp", "-n", "-i", "-v", "-d", "-q", "20", "127.0.0.1", std::to_string(job.port)},
                   script};
    if (is_passive(job.mode)) {
        run.mustSee = {"---> EPSV", "229 "};
        run.mustNotSee = {"---> PASV"};
    } else {
        run.mustSee = {"---> EPRT |1|127.0.0.1|"};
        run.mustNotSee = {"---> PORT"};
    }
    return {run};
}

std::vector<View> tnftp_listing(const Job& job, const ClientOutput& /*output*/)
{
    View nlist{"tnftp nlist", {}};
    for (const std::string& line : lines_of(read_file(job.at("nlist.txt")))) {
        if (!line.empty())
            nlist.entries.push_back({line});
    }
    View ls{"tnftp ls", {}};
    for (const std::string& line : lines_of(read_file(job.at("ls.txt")))) {
        if (line.empty() || line.rfind("total ", 0) == 0)
            continue;
        std::optional<Entry> entry = long_listing_entry(line);
        ls.entries.push_back(entry ? *entry : Entry{"unreadable line: " + line});
    }
    return {nlist, ls};
}

// ---- rclone: passive only (it has no active mode), one command per run,
// the remote given through the environment with an obscured password. It
// cannot resume a partial download or upload: it always transfers whole
// files.

// `rclone obscure secret`, made once per test process.
const std::string& rclone_password()
{
    static const std::string obscured = [] {
        Process process;
        if (!process.start({"/usr/bin/rclone", "obscure", "secret"}, {"HOME=/nonexistent"}))
            return std::string();
        if (process.wait_exit(CLIENT_LIMIT) != 0) {
            process.signal(SIGKILL);
            return std::string();
        }
        std::vector<std::string> lines = process.out_lines();
        return lines.empty() ? std::string() : lines.front();
    }();
    return obscured;
}

Invocation rclone(const Job& job, std::vector<std::string> args)
{
    Invocation run{{"/usr/bin/rclone", "--config", job.home + "/rclone.conf", "--contimeout", "10s", "--timeout",
                    "20s", "--retries", "1", "--low-level-retries", "1", "-vv", "--dump", "headers"}};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = {"RCLONE_CONFIG_KAV_TYPE=ftp", "RCLONE_CONFIG_KAV_HOST=127.0.0.1",
               "RCLONE_CONFIG_KAV_PORT=" + std::to_string(job.port), "RCLONE_CONFIG_KAV_USER=bob",
               "RCLONE_CONFIG_KAV_PASS=" + rclone_password()};
    run.mustNotSee = {"FTP Tx: \"PASV\""};
    if (job.tls) {
        // Go checks the chain against the authorities SSL_CERT_FILE names.
        run.env.insert(run.env.end(), {"RCLONE_CONFIG_KAV_EXPLICIT_TLS=true", "SSL_CERT_FILE=" + job.authority});
        run.mustSee = {"FTP Tx: \"AUTH TLS\"", "FTP Rx: \"234 "};
    }
    return run;
}

std::vector<Invocation> rclone_plan(Operation operation, const Job& job)
{
    switch (operation) {
    case Operation::List: return {rclone(job, {"lsjson", "kav:"})};
    case Operation::Download:
        return {rclone(job, {"copyto", "kav:hello.txt", job.at("hello.txt")}),
                rclone(job, {"copyto", "kav:big.bin", job.at("big.bin")}),
                rclone(job, {"copyto", "kav:sub/inner.txt", job.at("inner.txt")})};
    case Operation::Upload:
        return {rclone(job, {"copyto", job.at("up.bin"), "kav:up.bin"}),
                rclone(job, {"copyto", job.at("up.txt"), "kav:sub/up.txt"})};
    case Operation::Resume:
    case Operation::Reput: return {};
    case Operation::Mkdir: return {rclone(job, {"mkdir", "kav:newdir"})};
    case Operation::Rmdir: return {rclone(job, {"rmdir", "kav:olddir"})};
    case Operation::Delete: return {rclone(job, {"deletefile", "kav:gone.txt"})};
    case Operation::Rename: return {rclone(job, {"moveto", "kav:hello.txt", "kav:renamed.txt"})};
    }
    return {};
}

// A JSON string or number after "KEY": in one object line of lsjson.
std::string json_field(const std::string& line, const std::string& key)
{
    const std::string mark = "\"" + key + "\":";
    std::size_t at = line.find(mark);
    if (at == std::string::npos)
        return {};
    at += mark.size();
    if (at < line.size() && line[at] == '"') {
        std::size_t end = line.find('"', at + 1);
        return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
    }
    std::size_t end = line.find_first_of(",}", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<View> rclone_listing(const Job& /*job*/, const ClientOutput& output)
{
    View view{"rclone lsjson", {}};
    for (const std::string& line : lines_of(output.out)) {
        if (line.find("\"Name\":") == std::string::npos)
            continue;
        const bool isDir = json_field(line, "IsDir") == "true";
        Entry entry{json_field(line, "Name"), isDir, {}};
        if (!isDir)
            entry.size = number_of(json_field(line, "Size"));
        view.entries.push_back(entry);
    }
    return {view};
}

const Client CLIENTS[] = {
    {"curl", "/usr/bin/curl", true, true, true, true, false, true, curl_plan, curl_listing},
    {"lftp", "/usr/bin/lftp", true, false, true, true, true, true, lftp_plan, lftp_listing},
    {"ftplib", "/usr/bin/python3", true, false, true, true, true, true, ftplib_plan, ftplib_listing},
    {"tnftp", "/usr/bin/tnftp", true, false, true, false, false, false, tnftp_plan, tnftp_listing},
    {"rclone", "/usr/bin/rclone", false, false, false, true, false, true, rclone_plan, rclone_listing},
};

// ---------------------------------------------------------------- cases

struct Case {
    const Client* client;
    Mode mode;
    Operation operation;
    bool tls = false;
    friend void PrintTo(const Case& c, std::ostream* os)
    {
        *os << c.client->name << (c.tls ? " tls " : " ") << mode_name(c.mode) << " " << operation_name(c.operation);
    }
};

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Client& client : CLIENTS) {
        for (Mode mode : {Mode::Passive, Mode::Active, Mode::PassivePlain, Mode::ActivePlain}) {
            if (!is_passive(mode) && !client.hasActive)
                continue;
            if ((mode == Mode::PassivePlain || mode == Mode::ActivePlain) && !client.hasPlainModes)
                continue;
            for (Operation operation :
                 {Operation::List, Operation::Download, Operation::Upload, Operation::Resume, Operation::Reput,
                  Operation::Mkdir, Operation::Rmdir, Operation::Delete, Operation::Rename}) {
                if ((operation == Operation::Resume || operation == Operation::Reput) && !client.canResume)
                    continue;
                cases.push_back({&client, mode, operation});
                // Over TLS: login, listing, downloads and uploads, resumed too.
                if (client.hasTls && moves_data(operation) && (is_passive(mode) || client.hasActiveTls))
                    cases.push_back({&client, mode, operation, true});
            }
        }
    }
    return cases;
}

// The standard dialect; with TLS required, the certificate chain of
// credentials, and the implicit TLS port when one is given.
Server::Options standard_options(const std::string& listenAddress, const TestCredentials* credentials,
                                 int implicitPort = 0)
{
    Server::Options options;
    options.limits = TEST_LIMITS + "profile = \"standard\"\n";
    if (credentials != nullptr)
        options.limits = tls_settings("required", *credentials, options.limits);
    if (implicitPort != 0)
        options.limits += "implicit_tls_port = " + std::to_string(implicitPort) + "\n";
    options.listenAddress = listenAddress;
    return options;
}

// The server on a fresh root (requiring TLS when asked, with a certificate
// made for the case), the client's own folder and home, and a transcript of
// every client run for the failure message.
class ClientFixture {
protected:
    TempDir tlsFiles;
    bool tls;
    int implicitPort;
    TestCredentials credentials;
    Server server;
    TempDir local;
    TempDir home;
    std::string transcript;

    explicit ClientFixture(const std::string& listenAddress = "127.0.0.1", bool overTls = false,
                           int implicitTlsPort = 0)
        : tls(overTls), implicitPort(implicitTlsPort),
          credentials(overTls ? make_test_credentials(tlsFiles.path()) : TestCredentials{}),
          server(standard_options(listenAddress, overTls ? &credentials : nullptr, implicitTlsPort))
    {
    }

    // The root every case starts from.
    void lay_out_root()
    {
        write_file(server.root_path("hello.txt"), HELLO);
        write_file(server.root_path("big.bin"), big_content());
        write_file(server.root_path("gone.txt"), GONE);
        make_dir(server.root_path("sub"));
        write_file(server.root_path("sub/inner.txt"), INNER);
        make_dir(server.root_path("olddir"));
    }

    void lay_out_local()
    {
        write_file(local / "up.bin", upload_content());
        write_file(local / "up.txt", UPLOAD_TEXT);
        write_file(local / "part.bin", std::string(RESUME_AT, 'X'));
        write_file(home / "rclone.conf", "");
    }

    [[nodiscard]] Job job(Mode mode) const
    {
        return {server.port(), mode, local.path(), home.path(), tls, credentials.authority};
    }

    // Runs each invocation in turn, bounded by CLIENT_LIMIT; false (with the
    // failure recorded) when one hung, failed or did not show what it must.
    bool run_all(const std::vector<Invocation>& runs, bool exitCodeTells, ClientOutput* last = nullptr)
    {
        for (const Invocation& run : runs) {
            if (!std::filesystem::exists(run.args.front())) {
                ADD_FAILURE() << run.args.front() << " is not installed (scripts/deps.sh installs it)";
                return false;
            }
            std::vector<std::string> env = {"HOME=" + home.path(), "LC_ALL=C.UTF-8", "no_proxy=*", "ftp_proxy",
                                            "FTP_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY",
                                            "https_proxy", "HTTPS_PROXY"};
            env.insert(env.end(), run.env.begin(), run.env.end());
            Process process;
            transcript += "$";
            for (const std::string& arg : run.args)
                transcript += " " + arg;
            transcript += "\n";
            if (!run.stdinText.empty())
                transcript += "(standard input)\n" + run.stdinText;
            if (!process.start(run.args, env, run.stdinText)) {
                ADD_FAILURE() << "could not start " << run.args.front();
                return false;
            }
            std::optional<int> code = process.wait_exit(CLIENT_LIMIT);
            const bool hung = !code;
            if (hung) {
                process.signal(SIGKILL);
                code = process.wait_exit(DEFAULT_TIMEOUT);
            }
            ClientOutput output;
            for (const std::string& line : process.out_lines())
                output.out += line + "\n";
            for (const std::string& line : process.err_lines())
                output.err += line + "\n";
            transcript += "(standard output)\n" + output.out + "(standard error)\n" + output.err;
            transcript += "(exit " + (code ? std::to_string(*code) : std::string("unknown")) + ")\n";
            if (last != nullptr)
                *last = output;
            if (hung || !code) {
                ADD_FAILURE() << run.args.front() << " did not finish within "
                              << std::chrono::duration_cast<std::chrono::seconds>(CLIENT_LIMIT).count()
                              << " s and was killed";
                return false;
            }
            if (exitCodeTells && *code != 0) {
                ADD_FAILURE() << run.args.front() << " exited with " << *code;
                return false;
            }
            const std::string all = output.out + output.err;
            for (const std::string& text : run.mustSee)
                EXPECT_NE(all.find(text), std::string::npos) << "the client's output lacks \"" << text << "\"";
            for (const std::string& text : run.mustNotSee)
                EXPECT_EQ(all.find(text), std::string::npos) << "the client's output shows \"" << text << "\"";
        }
        return true;
    }

    // The client's conversation and the server's log, for a failing case.
    void print_transcript()
    {
        std::string log;
        for (const std::string& line : server.process().out_lines())
            log += line + "\n";
        std::cout << "---- client runs\n" << transcript << "---- server log\n" << log << "----\n";
    }
};

// The parameter first, so that the fixture knows it when it starts the server.
class ClientOperation : public ::testing::TestWithParam<Case>, public ClientFixture {
protected:
    ClientOperation() : ClientFixture("127.0.0.1", GetParam().tls) {}
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        lay_out_root();
        lay_out_local();
    }
    void TearDown() override
    {
        if (HasFailure())
            print_transcript();
    }
};

// What every listing of the root must show.
void expect_root_listing(const View& view)
{
    const std::set<std::string> expectedNames = {"big.bin", "gone.txt", "hello.txt", "olddir", "sub"};
    std::set<std::string> names;
    for (const Entry& entry : view.entries)
        names.insert(entry.name);
    EXPECT_EQ(names, expectedNames) << view.caption;
    EXPECT_EQ(view.entries.size(), expectedNames.size()) << view.caption;
    for (const Entry& entry : view.entries) {
        const bool dir = entry.name == "olddir" || entry.name == "sub";
        if (entry.isDir) {
            EXPECT_EQ(*entry.isDir, dir) << view.caption << ": " << entry.name;
        }
        if (entry.size && !dir) {
            const std::uint64_t expected = entry.name == "big.bin"     ? big_content().size()
                                           : entry.name == "hello.txt" ? HELLO.size()
                                                                       : GONE.size();
            EXPECT_EQ(*entry.size, expected) << view.caption << ": " << entry.name;
        }
    }
}

TEST_P(ClientOperation, LeavesTheRightBytes)
{
    const Case& c = GetParam();
    const Job where = job(c.mode);
    if (c.operation == Operation::Reput)
        write_file(server.root_path("part.bin"), std::string(RESUME_AT, 'Y'));
    std::vector<Invocation> runs = c.client->plan(c.operation, where);
    // Commands that open no data connection show nothing of the mode.
    if (!moves_data(c.operation)) {
        for (Invocation& run : runs)
            run.mustSee.clear();
    }
    ClientOutput output;
    ASSERT_TRUE(run_all(runs, c.client->exitCodeTells, &output));
    switch (c.operation) {
    case Operation::List:
        for (const View& view : c.client->listing(where, output))
            expect_root_listing(view);
        break;
    case Operation::Download:
        EXPECT_TRUE(same_bytes(read_file(local / "hello.txt"), HELLO)) << "hello.txt";
        EXPECT_TRUE(same_bytes(read_file(local / "big.bin"), big_content())) << "big.bin";
        EXPECT_TRUE(same_bytes(read_file(local / "inner.txt"), INNER)) << "sub/inner.txt";
        break;
    case Operation::Upload:
        EXPECT_TRUE(same_bytes(read_file(server.root_path("up.bin")), upload_content())) << "up.bin";
        EXPECT_TRUE(same_bytes(read_file(server.root_path("sub/up.txt")), UPLOAD_TEXT)) << "sub/up.txt";
        break;
    case Operation::Resume:
        EXPECT_TRUE(same_bytes(read_file(local / "part.bin"),
                               std::string(RESUME_AT, 'X') + big_content().substr(RESUME_AT)));
        break;
    case Operation::Reput:
        EXPECT_TRUE(same_bytes(read_file(server.root_path("part.bin")),
                               std::string(RESUME_AT, 'Y') + upload_content().substr(RESUME_AT)));
        break;
    case Operation::Mkdir: EXPECT_TRUE(std::filesystem::is_directory(server.root_path("newdir"))); break;
    case Operation::Rmdir:
        EXPECT_FALSE(exists(server.root_path("olddir")));
        EXPECT_TRUE(std::filesystem::is_directory(server.root_path("sub")));
        break;
    case Operation::Delete:
        EXPECT_FALSE(exists(server.root_path("gone.txt")));
        EXPECT_EQ(read_file(server.root_path("hello.txt")), HELLO);
        break;
    case Operation::Rename:
        EXPECT_FALSE(exists(server.root_path("hello.txt")));
        EXPECT_EQ(read_file(server.root_path("renamed.txt")), HELLO);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientOperation, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.client->name) + (param.param.tls ? "_tls_" : "_") +
                                    mode_name(param.param.mode) + "_" + operation_name(param.param.operation);
                         });

// curl over IPv6 loopback, in both modes (EPSV and EPRT |2|).
class ClientOverIpv6 : public ClientFixture, public ::testing::TestWithParam<Mode> {
protected:
    ClientOverIpv6() : ClientFixture("::1") {}
    void TearDown() override
    {
        if (HasFailure())
            print_transcript();
    }
};

TEST_P(ClientOverIpv6, CurlListsAndDownloads)
{
    ASSERT_TRUE(server.started());
    lay_out_root();
    lay_out_local();
    const std::string url = "ftp://[::1]:" + std::to_string(server.port()) + "/";
    auto curl_v6 = [&](const std::vector<std::string>& args) {
        Invocation run;
        run.args = {"/usr/bin/curl", "-q", "-sS", "-v", "-g", "--max-time", "20", "--connect-timeout", "10",
                    "-u", "bob:secret"};
        if (GetParam() == Mode::Active) {
            run.args.insert(run.args.end(), {"-P", "::1"});
            run.mustSee = {"> EPRT |2|::1|"};
        } else {
            run.mustSee = {"> EPSV", "< 229 "};
        }
        run.args.insert(run.args.end(), args.begin(), args.end());
        return run;
    };
    ASSERT_TRUE(run_all({curl_v6({"-o", local / "big.bin", url + "big.bin"})}, true));
    ClientOutput output;
    ASSERT_TRUE(run_all({curl_v6({"--list-only", url})}, true, &output));
    std::vector<Entry> names;
    for (const std::string& line : lines_of(output.out)) {
        if (!line.empty())
            names.push_back({line});
    }
    expect_root_listing({"curl --list-only over IPv6", names});
    EXPECT_TRUE(same_bytes(read_file(local / "big.bin"), big_content()));
}

// lftp over IPv6: passive mode by EPSV, active mode by EPRT with the
// unspecified address ("|2|::|port|", from a data socket bound to every
// address), which stands for the client's own.
TEST_P(ClientOverIpv6, LftpListsAndDownloads)
{
    ASSERT_TRUE(server.started());
    lay_out_root();
    lay_out_local();
    const bool passive = GetParam() == Mode::Passive;
    std::string script = "set cmd:fail-exit yes\n"
                         "set ftp:ssl-allow no\n"
                         "set net:timeout 10\n"
                         "set net:max-retries 1\n"
                         "set net:reconnect-interval-base 1\n"
                         "set xfer:clobber on\n"
                         "set cmd:move-background no\n"
                         "debug 5\n";
    script += passive ? "set ftp:passive-mode on\n" : "set ftp:passive-mode off\n";
    script += "open -u bob,secret ftp://[::1]:" + std::to_string(server.port()) + "\n";
    script += "get big.bin -o " + local / "big.bin" + "\ncls -1 -F -s --filesize --block-size=1\n";
    Invocation run{{"/usr/bin/lftp", "--norc", "-c", script}};
    if (passive) {
        run.mustSee = {"---> EPSV", "<--- 229 "};
        run.mustNotSee = {"---> EPRT", "---> PORT"};
    } else {
        run.mustSee = {"---> EPRT |2|::|", "<--- 200 EPRT command successful."};
        // lftp gives up on a refused EPRT and goes on in passive mode.
        run.mustNotSee = {"<--- 501 ", "---> EPSV", "---> PASV"};
    }
    ClientOutput output;
    ASSERT_TRUE(run_all({run}, true, &output));
    EXPECT_TRUE(same_bytes(read_file(local / "big.bin"), big_content()));
    for (const View& view : lftp_listing(job(GetParam()), output))
        expect_root_listing(view);
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientOverIpv6, ::testing::Values(Mode::Passive, Mode::Active),
                         [](const ::testing::TestParamInfo<Mode>& param) { return std::string(mode_name(param.param)); });

// Implicit FTPS: TLS from the connect on implicit_tls_port, as clients set
// to it (ftps:// URLs) expect; curl and lftp log in, list, download and
// upload there, data connections encrypted too.
class ImplicitTlsClients : public ClientFixture, public ::testing::Test {
protected:
    ImplicitTlsClients() : ClientFixture("127.0.0.1", true, free_port()) {}
    void TearDown() override
    {
        if (HasFailure())
            print_transcript();
    }
};

TEST_F(ImplicitTlsClients, CurlAndLftpWorkOverTheImplicitPort)
{
    ASSERT_TRUE(server.started());
    lay_out_root();
    lay_out_local();
    const std::string url = "ftps://127.0.0.1:" + std::to_string(implicitPort) + "/";
    auto curl = [&](const std::vector<std::string>& args) {
        Invocation run;
        run.args = {"/usr/bin/curl", "-q", "-sS", "-v", "--max-time", "20", "--connect-timeout", "10",
                    "-u", "bob:secret", "--cacert", credentials.authority};
        run.args.insert(run.args.end(), args.begin(), args.end());
        // No AUTH: the connection is encrypted from its first byte.
        run.mustSee = {"SSL certificate verify ok.", "< 220 ", "> PROT P", "< 200 PROT now Private."};
        run.mustNotSee = {"> AUTH"};
        return run;
    };
    ASSERT_TRUE(run_all({curl({"-o", local / "big.bin", url + "big.bin"}), curl({"-T", local / "up.bin", url + "up.bin"})},
                        true));
    EXPECT_TRUE(same_bytes(read_file(local / "big.bin"), big_content()));
    EXPECT_TRUE(same_bytes(read_file(server.root_path("up.bin")), upload_content()));

    const std::string script = "set cmd:fail-exit yes\nset net:timeout 10\nset net:max-retries 1\n"
                               "set xfer:clobber on\nset cmd:move-background no\n"
                               "set ftp:ssl-protect-data yes\nset ssl:ca-file " +
                               credentials.authority + "\ndebug 5\nopen -u bob,secret " + url +
                               "\ncls -1 -F -s --filesize --block-size=1\nget hello.txt -o " + local / "hello.txt" +
                               "\nput " + local / "up.txt" + " -o sub/up.txt\n";
    Invocation lftp{{"/usr/bin/lftp", "--norc", "-c", script}};
    lftp.mustSee = {"---> PROT P", "<--- 226 "};
    lftp.mustNotSee = {"---> AUTH"};
    ClientOutput output;
    ASSERT_TRUE(run_all({lftp}, true, &output));
    EXPECT_TRUE(same_bytes(read_file(local / "hello.txt"), HELLO));
    EXPECT_TRUE(same_bytes(read_file(server.root_path("sub/up.txt")), UPLOAD_TEXT));
}

} // namespace
