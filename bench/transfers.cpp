// kavlune_bench: RETR, five RETRs at once and STOR of one big file, and the
// machine's limits for the same work: one sendfile of the file to a
// receiving loop (RETR), a receive-and-write loop into a new file (STOR).
#include "kavlune_bench.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kavlune_bench {

namespace {

// Writes back dirty pages, so that no run pays for the writeback of the one before.
void settle_page_cache()
{
    ::sync();
}

// Receives until the peer closes and writes everything to fileFd.
bool receive_and_write(int fd, int fileFd, const PageBuffer& buffer, const Deadline& deadline, std::uint64_t* total,
                       std::string* error)
{
    return receive_each(fd, buffer, deadline, total, error,
                        [fileFd](const char* at, std::size_t left, std::uint64_t, std::string* err) {
                            while (left > 0) {
                                ssize_t written = ::write(fileFd, at, left);
                                if (written < 0 && errno == EINTR)
                                    continue;
                                if (written <= 0) {
                                    *err = errno_text("write");
                                    return false;
                                }
                                at += written;
                                left -= static_cast<std::size_t>(written);
                            }
                            return true;
                        });
}

// One side of a pair of a transfer limit: what it does on its socket.
using LimitSide = std::function<bool(std::size_t session, Fd& socket, const Deadline& deadline, std::string* error)>;

// One run of a transfer limit, common.sessions pairs at once. Each pair is a
// listener on 127.0.0.1, made before the timed part; in the timed part a
// thread on the server's processors connects to it and runs serverSide on
// its socket (as the server connects to the client), while the session
// accepts the connection and runs clientSide on it. A failure's reason is the
// client side's, or the server side's when only that failed.
Timing run_limit_pairs(const Common& common, const LimitSide& serverSide, const LimitSide& clientSide)
{
    const auto sessions = static_cast<std::size_t>(common.sessions);
    std::vector<Fd> listeners(sessions);
    std::vector<std::uint16_t> ports(sessions, 0);
    std::vector<Job> jobs;
    for (std::size_t index = 0; index < sessions; ++index) {
        Job job;
        job.prepare = [&, index](std::string* err) {
            listeners[index] = listen_loopback(&ports[index], err);
            return listeners[index].valid();
        };
        job.work = [&, index](std::string* err) {
            Deadline deadline = Deadline::in(common.timeLimit);
            std::string serverError;
            bool served = false;
            std::thread server([&] {
                run_on_server_cpus();
                Fd socket = connect_loopback(ports[index], &serverError);
                served = socket.valid() && serverSide(index, socket, deadline, &serverError);
            });
            Fd data = accept_one(listeners[index].get(), deadline, err);
            // Without a connection to take, the server side's is reset, so
            // that it does not wait for a peer that never comes.
            if (!data.valid())
                (void)::shutdown(listeners[index].get(), SHUT_RDWR);
            const bool ok = data.valid() && clientSide(index, data, deadline, err);
            data.close();
            server.join();
            if (ok && !served)
                *err = serverError;
            return ok && served;
        };
        jobs.push_back(std::move(job));
    }
    return run_together(jobs);
}

} // namespace

// ---------------------------------------------------------------- RETR and its limit

Job retr_job(const RetrPlan& plan, FtpClient* session, const PageBuffer* buffer, std::uint64_t* total)
{
    Job job;
    job.prepare = [plan, session](std::string* err) {
        Deadline deadline = Deadline::in(30);
        return session->login(*plan.account, deadline, err) && session->prepare_data(deadline, err);
    };
    job.work = [plan, session, buffer, total](std::string* err) {
        Deadline deadline = Deadline::in(plan.common->timeLimit);
        return session->download(*plan.name, *buffer, deadline, plan.verifyFd, total, err, plan.afterReceive);
    };
    job.finish = [plan, session, total](std::string* err) {
        if (*total != plan.size) {
            *err = "received " + std::to_string(*total) + " bytes, not " + std::to_string(plan.size);
            return false;
        }
        return !plan.quitAfter || session->quit(Deadline::in(10), err);
    };
    return job;
}

// RETR of --name by --sessions sessions at once, each run against every
// target in turn: the time runs from the RETRs to the last 226.
int measure_retr(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error) || !data_mode_usable(common, &error))
        return fail("retr", error);
    const std::string name = options.text("name");
    const auto size = static_cast<std::uint64_t>(options.number("size", -1));
    const std::string verifyPath = options.text("verify");
    if (name.empty() || !options.has("size"))
        return fail("retr", "--name and --size are required");
    Fd verifyFd;
    if (!verifyPath.empty()) {
        verifyFd = Fd(::open(verifyPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!verifyFd.valid())
            return fail("retr", errno_text(verifyPath.c_str()));
    }

    const int sessions = common.sessions;
    auto once = [&](int run, Target& target) {
        std::vector<FtpClient> ftp(static_cast<std::size_t>(sessions));
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        std::vector<std::uint64_t> received(static_cast<std::size_t>(sessions), 0);
        std::vector<Job> jobs;
        for (int i = 0; i < sessions; ++i) {
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock, common.bufferOffset));
            RetrPlan plan{&common, &target.account, &name, size, verifyFd.get()};
            jobs.push_back(retr_job(plan, &ftp[static_cast<std::size_t>(i)], buffers.back().get(),
                                    &received[static_cast<std::size_t>(i)]));
        }
        return run_watching_server(jobs, common, target, "retr", run);
    };
    return report_target_throughput("retr", common, size * static_cast<std::uint64_t>(sessions), once);
}

// The same as retr with five sessions.
int measure_parallel_retr(const Options& options)
{
    Options five = options;
    five.set("sessions", "5");
    return measure_retr(five);
}

// The RETR limit: each sender thread connects to its receiver and hands the
// whole file to one sendfile; the receivers use the download client's loop.
int measure_limit_sendfile(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-sendfile", error);
    const std::string path = options.text("file");
    std::optional<std::uint64_t> size = file_size(path);
    if (!size)
        return fail("limit-sendfile", "--file must name a regular file");
    // --unit splits the one sendfile into calls of that many bytes, to show
    // what the unit of sending costs.
    const auto unit = static_cast<std::size_t>(options.number("unit", static_cast<long long>(SENDFILE_MAX)));
    if (unit < 1 || unit > SENDFILE_MAX)
        return fail("limit-sendfile", "--unit must be from 1 to " + std::to_string(SENDFILE_MAX));
    // --method copy reads unit bytes into a buffer and sends them, the way a
    // read-and-send loop moves a file.
    const std::string method = options.text("method", "sendfile");
    if (method != "sendfile" && method != "copy")
        return fail("limit-sendfile", "--method is sendfile or copy");
    const bool copy = method == "copy";
    if (copy && !options.has("unit"))
        return fail("limit-sendfile", "--method copy needs --unit");
    const std::string name = copy                  ? "limit-copy-unit-" + std::to_string(unit)
                             : unit == SENDFILE_MAX ? "limit-sendfile"
                                                    : "limit-sendfile-unit-" + std::to_string(unit);
    const int sessions = common.sessions;
    // The sender: the whole file with sendfile, at most unit bytes per call,
    // or (copy) unit bytes at a time read into a buffer and sent.
    auto send = [&](std::size_t, Fd& socket, const Deadline&, std::string* err) {
        Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            *err = errno_text(path.c_str());
            return false;
        }
        if (!copy)
            return send_file(socket.get(), file.get(), *size, err, unit);
        PageBuffer block(unit, common.bufferOffset);
        for (std::uint64_t done = 0; done < *size;) {
            ssize_t got = ::read(file.get(), block.data(), unit);
            if (got <= 0) {
                *err = got == 0 ? "the file ended early" : errno_text("read");
                return false;
            }
            if (!send_all(socket.get(), std::string_view(block.data(), static_cast<std::size_t>(got)), err))
                return false;
            done += static_cast<std::uint64_t>(got);
        }
        return true;
    };
    auto once = [&](int) {
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        for (int i = 0; i < sessions; ++i)
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock, common.bufferOffset));
        // The receiver: the download client's loop.
        auto receive = [&](std::size_t index, Fd& data, const Deadline& deadline, std::string* err) {
            std::uint64_t received = 0;
            if (!receive_to_end(data.get(), *buffers[index], deadline, -1, &received, err))
                return false;
            if (received == *size)
                return true;
            *err = "received " + std::to_string(received) + " bytes, not " + std::to_string(*size);
            return false;
        };
        return run_limit_pairs(common, send, receive);
    };
    return report_throughput(limit_name(name, common), common, *size * static_cast<std::uint64_t>(sessions), once);
}

// ---------------------------------------------------------------- STOR and its limit

// STOR of --source as --name by --sessions sessions at once, each run against
// every target in turn: the time runs from the STORs to the last 226; the
// stored files' sizes are checked in --root afterwards.
int measure_stor(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error) || !data_mode_usable(common, &error))
        return fail("stor", error);
    const std::string source = options.text("source");
    const std::string name = options.text("name", "stored.bin");
    const std::string root = options.text("root");
    std::optional<std::uint64_t> size = file_size(source);
    if (!size)
        return fail("stor", "--source must name a regular file");
    if (root.empty())
        return fail("stor", "--root (the server's root folder) is required to check what was stored");
    const int sessions = common.sessions;
    auto stored_name = [&](int i) { return sessions == 1 ? name : name + "." + std::to_string(i + 1); };

    // Every target stores into the same folder, one run after another.
    auto once = [&](int run, Target& target) {
        // Every run creates its files anew, as the limit does.
        for (int i = 0; i < sessions; ++i)
            (void)::unlink((root + "/" + stored_name(i)).c_str());
        settle_page_cache();
        std::vector<FtpClient> ftp(static_cast<std::size_t>(sessions));
        std::vector<Job> jobs;
        for (int i = 0; i < sessions; ++i) {
            // The jobs run after this loop: they hold a pointer, not the loop's reference.
            FtpClient* session = &ftp[static_cast<std::size_t>(i)];
            Job job;
            job.prepare = [&, session](std::string* err) {
                Deadline deadline = Deadline::in(30);
                return session->login(target.account, deadline, err) && session->prepare_data(deadline, err);
            };
            job.work = [&, i, session](std::string* err) {
                Deadline deadline = Deadline::in(common.timeLimit);
                Fd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
                if (!file.valid()) {
                    *err = errno_text(source.c_str());
                    return false;
                }
                return session->upload(stored_name(i), file.get(), *size, deadline, err);
            };
            job.finish = [&, i, session](std::string* err) {
                std::optional<std::uint64_t> stored = file_size(root + "/" + stored_name(i));
                if (stored != size) {
                    *err = "the stored file has " + (stored ? std::to_string(*stored) : std::string("no")) +
                           " bytes, not " + std::to_string(*size);
                    return false;
                }
                return session->quit(Deadline::in(10), err);
            };
            jobs.push_back(std::move(job));
        }
        return run_watching_server(jobs, common, target, "stor", run);
    };
    return report_target_throughput("stor", common, *size * static_cast<std::uint64_t>(sessions), once);
}

// The STOR limit: each receiver thread connects to its sender (as the server
// connects to the client), receives into a page-aligned buffer and writes to a
// new file; the senders use the upload client's sendfile.
int measure_limit_receive_write(const Options& options)
{
    Common common;
    std::string error;
    if (!read_common(options, &common, &error))
        return fail("limit-receive-write", error);
    const std::string source = options.text("source");
    const std::string dir = options.text("dir");
    std::optional<std::uint64_t> size = file_size(source);
    if (!size || dir.empty())
        return fail("limit-receive-write", "--source (a regular file) and --dir are required");
    const int sessions = common.sessions;
    auto target = [&](int i) { return dir + "/limit-written." + std::to_string(i + 1); };
    // The sender: the upload client's sendfile.
    auto send = [&](std::size_t, Fd& data, const Deadline&, std::string* err) {
        Fd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            *err = errno_text(source.c_str());
            return false;
        }
        return send_file(data.get(), file.get(), *size, err);
    };
    auto once = [&](int) {
        for (int i = 0; i < sessions; ++i)
            (void)::unlink(target(i).c_str());
        settle_page_cache();
        std::vector<std::unique_ptr<PageBuffer>> buffers;
        for (int i = 0; i < sessions; ++i)
            buffers.push_back(std::make_unique<PageBuffer>(common.receiveBlock, common.bufferOffset));
        // The receiver: a new file, written piece by piece as it comes.
        auto write = [&](std::size_t index, Fd& socket, const Deadline& deadline, std::string* err) {
            const std::string path = target(static_cast<int>(index));
            Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!file.valid()) {
                *err = errno_text(path.c_str());
                return false;
            }
            std::uint64_t total = 0;
            if (!receive_and_write(socket.get(), file.get(), *buffers[index], deadline, &total, err))
                return false;
            if (total == *size)
                return true;
            *err = "wrote " + std::to_string(total) + " bytes, not " + std::to_string(*size);
            return false;
        };
        return run_limit_pairs(common, write, send);
    };
    int status = report_throughput(limit_name("limit-receive-write", common), common,
                                   *size * static_cast<std::uint64_t>(sessions), once);
    // The written files are only scratch.
    for (int i = 0; i < sessions; ++i)
        (void)::unlink(target(i).c_str());
    return status;
}

} // namespace kavlune_bench
