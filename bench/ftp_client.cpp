#include "ftp_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ftp_client {

using bench_support::errno_text;
using bench_support::printable;

namespace {

std::atomic<bool> gDataModeRefused{false};

// The command word of a line ("RETR" of "RETR big.bin").
std::string_view command_word(std::string_view line)
{
    return line.substr(0, line.find(' '));
}

} // namespace

std::mutex& connect_lock()
{
    static std::mutex oneAtATime;
    return oneAtATime;
}

bool data_mode_refused()
{
    return gDataModeRefused.load();
}

// ---------------------------------------------------------------- LineConnection

bool LineConnection::secure(std::string* error)
{
    auto channel = std::make_unique<bench_tls::Channel>();
    if (!channel->handshake(fd_.get(), nullptr, error))
        return false;
    tls_ = std::move(channel);
    return true;
}

bool LineConnection::send(std::string_view bytes, std::string* error)
{
    if (tls_)
        return tls_->send_all(bytes.data(), bytes.size(), error);
    return bench_support::send_all(fd_.get(), bytes, error);
}

bool LineConnection::receive_more(const Deadline& deadline, std::string* error)
{
    if (deadline.passed()) {
        *error = "no reply in time (so far: \"" + printable(pending_) + "\")";
        return false;
    }
    char chunk[4096];
    if (tls_) {
        const std::ptrdiff_t got = tls_->receive(chunk, sizeof chunk, error);
        if (got <= 0) {
            if (got == 0)
                *error = "the connection closed before a reply (so far: \"" + printable(pending_) + "\")";
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // A blocking receive, bounded by the socket's stall limit: the reply's
    // round trip is what the measurements time, so no poll goes before it.
    ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0) {
        *error = got == 0 ? "the connection closed before a reply (so far: \"" + printable(pending_) + "\")"
                          : errno_text("receive");
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool LineConnection::read_until(std::string_view terminator, const Deadline& deadline, std::string* line,
                                std::string* error)
{
    for (;;) {
        std::size_t end = pending_.find(terminator);
        if (end != std::string::npos) {
            *line = pending_.substr(0, end + terminator.size());
            pending_.erase(0, end + terminator.size());
            return true;
        }
        if (!receive_more(deadline, error))
            return false;
    }
}

bool LineConnection::read_reply(ftp_wire::Dialect dialect, const Deadline& deadline, Reply* reply,
                                std::string* error)
{
    for (;;) {
        switch (ftp_wire::cut_reply(pending_, dialect, reply)) {
        case ftp_wire::Cut::Complete: return true;
        case ftp_wire::Cut::Malformed:
            *error = "a reply that does not start with a code: \"" + printable(pending_.substr(0, 80)) + "\"";
            return false;
        case ftp_wire::Cut::Incomplete: break;
        }
        if (!receive_more(deadline, error))
            return false;
    }
}

bool LineConnection::peek_reply(ftp_wire::Dialect dialect, const Deadline& deadline, Reply* reply,
                                std::string* error)
{
    for (;;) {
        std::string copy = pending_;
        switch (ftp_wire::cut_reply(copy, dialect, reply)) {
        case ftp_wire::Cut::Complete: return true;
        case ftp_wire::Cut::Malformed:
            *error = "a reply that does not start with a code: \"" + printable(pending_.substr(0, 80)) + "\"";
            return false;
        case ftp_wire::Cut::Incomplete: break;
        }
        if (!receive_more(deadline, error))
            return false;
    }
}

bool LineConnection::read_close(const Deadline& deadline, std::string* error)
{
    if (!pending_.empty()) {
        *error = "unexpected bytes: \"" + printable(pending_) + "\"";
        return false;
    }
    char chunk[256];
    if (tls_) {
        // The server's close_notify, or (a server that closes without one)
        // the end of the connection.
        std::string ignored;
        const std::ptrdiff_t got = tls_->receive(chunk, sizeof chunk, &ignored);
        if (got > 0) {
            *error = "unexpected bytes before the close";
            return false;
        }
        return true;
    }
    for (;;) {
        if (bench_support::wait_readable({fd_.get()}, deadline) != 0) {
            *error = "the server did not close the connection in time";
            return false;
        }
        ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            return true;
        *error = got < 0 ? errno_text("receive") : "unexpected bytes before the close";
        return false;
    }
}

// ---------------------------------------------------------------- FtpClient

bool FtpClient::expect(const Reply& reply, const Expected& wanted, std::string* error, std::string_view after)
{
    const bool known = !wanted.text.empty();
    if (known ? reply.text == wanted.text
              : reply.code == wanted.code || (wanted.otherCode != 0 && reply.code == wanted.otherCode))
        return true;
    *error = (after.empty() ? std::string() : "after \"" + std::string(command_word(after)) + "\": ") +
             "the server answered \"" + printable(reply.text) + "\", not " +
             (known ? "\"" + printable(wanted.text) + "\"" : "a " + std::to_string(wanted.code) + " reply");
    return false;
}

bool FtpClient::open(const Account& account, const Deadline& deadline, std::string* error)
{
    texts_ = account.texts;
    dataMode_ = account.dataMode;
    tls_ = account.tls;
    clientRate_ = account.clientRate;
    std::lock_guard oneAtATime(connect_lock());
    Fd fd = bench_support::connect_loopback(account.port, error);
    if (!fd.valid())
        return false;
    bench_support::set_no_delay(fd.get());
    if (account.proxyVersion != 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            *error = std::string("getsockname: ") + std::strerror(errno);
            return false;
        }
        const std::string header = ftp_wire::proxy_header(account.proxyVersion, ntohl(local.sin_addr.s_addr),
                                                          ntohs(local.sin_port), INADDR_LOOPBACK, account.port);
        if (!bench_support::send_all(fd.get(), header, error))
            return false;
    }
    control_ = LineConnection(std::move(fd));
    Reply reply;
    if (!read_reply(deadline, &reply, error) || !expect(reply, banner(), error))
        return false;
    return !tls_ || (command("AUTH TLS", {234}, deadline, error) && control_.secure(error));
}

bool FtpClient::log_in(const Account& account, const Deadline& deadline, std::string* error)
{
    Reply reply;
    if (!exchange("USER " + account.user, deadline, &reply, error) ||
        !expect(reply, password_expected(), error, "USER"))
        return false;
    if (reply.code == 331 && (!exchange("PASS " + account.password, deadline, &reply, error) ||
                              !expect(reply, logged_in(), error, "PASS")))
        return false;
    if (texts_->sendsType && !command("TYPE I", {200, texts_->typeBinary}, deadline, error))
        return false;
    return !tls_ || (command("PBSZ 0", {200}, deadline, error) && command("PROT P", {200}, deadline, error));
}

bool FtpClient::login(const Account& account, const Deadline& deadline, std::string* error)
{
    return open(account, deadline, error) && log_in(account, deadline, error);
}

bool FtpClient::send_line(const std::string& line, std::string* error)
{
    return control_.send(line + "\r\n", error);
}

bool FtpClient::read_reply(const Deadline& deadline, Reply* reply, std::string* error)
{
    return control_.read_reply(texts_->wire, deadline, reply, error);
}

bool FtpClient::exchange(const std::string& line, const Deadline& deadline, Reply* reply, std::string* error)
{
    return send_line(line, error) && read_reply(deadline, reply, error);
}

bool FtpClient::command(const std::string& line, const Expected& wanted, const Deadline& deadline,
                        std::string* error)
{
    Reply reply;
    return exchange(line, deadline, &reply, error) && expect(reply, wanted, error, line);
}

bool FtpClient::refused_mode(const Reply& reply, std::string* error)
{
    if (reply.code != 500 && reply.code != 502 && reply.code != 504)
        return false;
    gDataModeRefused = true;
    *error = std::string(ftp_wire::mode_name(dataMode_)) + " refused: \"" + printable(reply.text) + "\"";
    return true;
}

bool FtpClient::prepare_data(const Deadline& deadline, std::string* error)
{
    dataListener_.close();
    passiveData_.close();
    if (ftp_wire::is_passive(dataMode_))
        return open_passive(deadline, error);
    std::uint16_t port = 0;
    dataListener_ = bench_support::listen_loopback(&port, error);
    if (!dataListener_.valid())
        return false;
    const bool eprt = dataMode_ == DataMode::Eprt;
    const std::string line = eprt ? "EPRT " + ftp_wire::eprt_argument(INADDR_LOOPBACK, port)
                                  : "PORT " + ftp_wire::port_argument(INADDR_LOOPBACK, port);
    Reply reply;
    return exchange(line, deadline, &reply, error) && !refused_mode(reply, error) &&
           expect(reply, {200, eprt ? texts_->eprtOk : texts_->portOk}, error, line);
}

bool FtpClient::open_passive(const Deadline& deadline, std::string* error)
{
    const bool pasv = dataMode_ == DataMode::Pasv;
    const std::string line(ftp_wire::mode_name(dataMode_));
    Reply reply;
    if (!exchange(line, deadline, &reply, error) || refused_mode(reply, error) ||
        !expect(reply, {pasv ? 227 : 229}, error, line))
        return false;
    // EPSV names only a port: the data connection goes to the address of the
    // control connection, 127.0.0.1 here.
    std::uint32_t address = INADDR_LOOPBACK;
    std::uint16_t port = 0;
    const bool parsed = pasv ? ftp_wire::parse_pasv_reply(reply.text, &address, &port)
                             : ftp_wire::parse_epsv_reply(reply.text, &port);
    if (!parsed) {
        *error = "cannot read the port of \"" + printable(reply.text) + "\"";
        return false;
    }
    passiveData_ = bench_support::connect_to(address, port, error);
    return passiveData_.valid();
}

Fd FtpClient::start_transfer(const std::string& line, const Deadline& deadline, std::string* error)
{
    if (!send_line(line, error))
        return {};
    return await_data(deadline, error);
}

Fd FtpClient::await_data(const Deadline& deadline, std::string* error)
{
    Reply reply;
    if (!read_reply(deadline, &reply, error) || !expect(reply, opening_data(), error))
        return {};
    if (ftp_wire::is_passive(dataMode_))
        return std::move(passiveData_);
    if (!control_.has_pending()) {
        int ready = bench_support::wait_readable({dataListener_.get(), control_.fd()}, deadline);
        if (ready < 0) {
            *error = "the server did not open the data connection in time";
            return {};
        }
        if (ready == 1) {
            // A reply before the connection shows in the listener. A 2xx
            // means the server did connect (and perhaps sent everything and
            // closed): on a busy machine the last step of the handshake can
            // reach the listening socket after the reply reaches the control
            // socket. Keep waiting for the connection then; the reply stays
            // for read_transfer_done. Anything else is a refusal.
            if (!control_.peek_reply(texts_->wire, deadline, &reply, error))
                return {};
            if (reply.code / 100 != 2) {
                if (read_reply(deadline, &reply, error))
                    *error = "the server answered \"" + printable(reply.text) + "\" instead of connecting";
                return {};
            }
        }
    }
    return bench_support::accept_one(dataListener_.get(), deadline, error);
}

bool FtpClient::read_transfer_done(const Deadline& deadline, std::string* error)
{
    Reply reply;
    return read_reply(deadline, &reply, error) && expect(reply, transfer_done(), error);
}

bool FtpClient::download(const std::string& name, const PageBuffer& buffer, const Deadline& deadline, int verifyFd,
                         std::uint64_t* total, std::string* error, const std::function<void()>& afterReceive)
{
    Fd data = start_transfer("RETR " + name, deadline, error);
    bool whole = false;
    if (data.valid() && tls_) {
        bench_tls::Channel channel;
        *total = 0;
        whole = channel.handshake(data.get(), control_.tls()->session(), error);
        PageBuffer expected(verifyFd >= 0 ? buffer.size() : 1);
        while (whole) {
            const std::ptrdiff_t got = channel.receive(buffer.data(), buffer.size(), error);
            if (got <= 0) {
                whole = got == 0;
                break;
            }
            if (verifyFd >= 0 && (::pread(verifyFd, expected.data(), static_cast<std::size_t>(got),
                                          static_cast<off_t>(*total)) != got ||
                                  std::memcmp(expected.data(), buffer.data(), static_cast<std::size_t>(got)) != 0)) {
                *error = "the bytes received differ from the file at offset " + std::to_string(*total);
                whole = false;
                break;
            }
            *total += static_cast<std::uint64_t>(got);
            if (deadline.passed()) {
                *error = "the transfer took longer than its time limit";
                whole = false;
            }
        }
    } else {
        whole = data.valid() &&
                bench_support::receive_to_end(data.get(), buffer, deadline, verifyFd, total, error, clientRate_);
    }
    if (afterReceive)
        afterReceive();
    if (!whole)
        return false;
    data.close();
    return read_transfer_done(deadline, error);
}

bool FtpClient::upload(const std::string& name, int fileFd, std::uint64_t size, const Deadline& deadline,
                       std::string* error)
{
    Fd data = start_transfer("STOR " + name, deadline, error);
    // A client that keeps to a rate sends what 50 ms move at it, in whole
    // pages, at a time (a client's own choice, as curl's buffer is).
    std::size_t unit = bench_support::SENDFILE_MAX;
    if (clientRate_ > 0)
        unit = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(clientRate_ / 20 / bench_support::PAGE_SIZE * bench_support::PAGE_SIZE, bench_support::PAGE_SIZE, 1u << 20));
    if (!data.valid())
        return false;
    if (tls_) {
        bench_tls::Channel channel;
        if (!channel.handshake(data.get(), control_.tls()->session(), error))
            return false;
        // Read and encrypted a block at a time, as an FTPS client sends.
        PageBuffer block(1u << 20);
        for (std::uint64_t offset = 0; offset < size;) {
            const std::size_t want = size - offset < block.size() ? static_cast<std::size_t>(size - offset) : block.size();
            const ssize_t got = ::pread(fileFd, block.data(), want, static_cast<off_t>(offset));
            if (got <= 0) {
                *error = errno_text("pread");
                return false;
            }
            if (!channel.send_all(block.data(), static_cast<std::size_t>(got), error))
                return false;
            offset += static_cast<std::uint64_t>(got);
        }
        channel.finish();
    } else if (!bench_support::send_file(data.get(), fileFd, size, error, unit, clientRate_)) {
        return false;
    }
    data.close();
    return read_transfer_done(deadline, error);
}

bool FtpClient::quit(const Deadline& deadline, std::string* error)
{
    if (!command("QUIT", good_bye(), deadline, error) || !control_.read_close(deadline, error))
        return false;
    control_.close();
    return true;
}

void FtpClient::reset()
{
    control_.reset();
    dataListener_.close();
    passiveData_.close();
}

bool wait_until_ready(const Account& account, double seconds, std::string* error)
{
    Deadline deadline = Deadline::in(seconds);
    while (!deadline.passed()) {
        FtpClient client;
        if (client.open(account, Deadline::in(2), error) && client.quit(Deadline::in(2), error))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace ftp_client
