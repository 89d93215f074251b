// ftp_client: the FTP client both benchmark programs measure with, over
// loopback. A control connection that reads whole replies of either dialect
// (ftp_wire.h: one line ending in LF CR in the classic one; CR LF lines, a
// multi-line reply taken whole, in RFC 959), logs in, sets up each data
// connection with PORT or EPRT (the server connects to the client) or PASV
// or EPSV (the client connects to the server), moves a file either way and
// quits; and the line connection under it, which the limits' plain servers
// and the echo read with too.
//
// What the client checks in a reply comes from a ReplyTexts table: where the
// server's own texts are known (this server in either dialect, the limits'
// plain line server) every reply must be that text byte for byte; for other
// servers only its code counts, and the codes such servers use beside the
// usual one are taken as well (125 beside 150, 250 beside 226, 202 beside
// 230, 230 right after USER).
//
// Every wait is bounded: a reply by its deadline between pieces and by the
// socket's stall limit within one, a connection by a poll timeout.
#pragma once

#include "bench_support.h"
#include "ftp_wire.h"
#include "tls_client.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ftp_client {

using bench_support::Deadline;
using bench_support::Fd;
using bench_support::PageBuffer;
using ftp_wire::DataMode;
using ftp_wire::Reply;

// A connection that reads what its peer sends a piece at a time, up to a
// terminator or up to the end of one whole FTP reply; over TLS once secured.
class LineConnection {
public:
    LineConnection() = default;
    explicit LineConnection(Fd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] bool valid() const { return fd_.valid(); }
    void close()
    {
        tls_.reset();
        fd_.close();
    }
    // From now on over TLS (the client's handshake); false with the reason.
    bool secure(std::string* error);
    [[nodiscard]] const bench_tls::Channel* tls() const { return tls_.get(); }
    // Sends every byte (through TLS once secured).
    bool send(std::string_view bytes, std::string* error);
    // Closes with a reset instead of an orderly close.
    void reset() { bench_support::reset_close(fd_); }

    // Everything up to and with the next terminator.
    bool read_until(std::string_view terminator, const Deadline& deadline, std::string* line, std::string* error);
    // One whole reply of the dialect.
    bool read_reply(ftp_wire::Dialect dialect, const Deadline& deadline, Reply* reply, std::string* error);
    // True when the peer closes with nothing more sent.
    bool read_close(const Deadline& deadline, std::string* error);
    // The next whole reply, left in place for the next read_reply.
    bool peek_reply(ftp_wire::Dialect dialect, const Deadline& deadline, Reply* reply, std::string* error);

    [[nodiscard]] bool has_pending() const { return !pending_.empty(); }

private:
    // One receive into pending_; false with the reason when nothing more can come.
    bool receive_more(const Deadline& deadline, std::string* error);

    Fd fd_;
    std::string pending_;
    std::unique_ptr<bench_tls::Channel> tls_;
};

// The replies a client checks in one dialect of one server. An empty text:
// the server's own text is not known, and the reply's code alone counts.
struct ReplyTexts {
    ftp_wire::Dialect wire = ftp_wire::Dialect::Rfc;
    std::string_view banner = {};
    std::string_view passwordExpected = {};
    std::string_view loggedIn = {};
    std::string_view goodBye = {};
    std::string_view portOk = {};
    std::string_view eprtOk = {};
    std::string_view openingData = {};
    std::string_view transferDone = {};
    std::string_view typeBinary = {};
    bool sendsType = false; // TYPE I after login, as every client of RFC 959 sends before a transfer
    std::string_view probeCommand = "NOOP"; // the cheapest command of the dialect
};

// Codes alone, for a server whose texts are not known: the classic wire
// (LF CR, PWD as the cheapest command) or RFC 959 (CR LF, TYPE I).
inline constexpr ReplyTexts CLASSIC_CODES{.wire = ftp_wire::Dialect::Classic, .probeCommand = "PWD"};
inline constexpr ReplyTexts RFC_CODES{.wire = ftp_wire::Dialect::Rfc, .sendsType = true};

// What one reply must be: text byte for byte when it is known, otherwise
// code (or otherCode, when a server may answer with that instead).
struct Expected {
    int code = 0;
    std::string_view text = {};
    int otherCode = 0;
};

// The server, the account and the data mode of a session.
struct Account {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    const ReplyTexts* texts = &RFC_CODES;
    DataMode dataMode = DataMode::Port;
    // 1 or 2: every control connection begins with a PROXY header of that
    // version naming the connection's own ends, as a balancer in front
    // would send; 0: none.
    int proxyVersion = 0;
    // FTPS: AUTH TLS after the banner, PBSZ 0 and PROT P after the login,
    // every data connection TLS, resuming the control connection's session.
    bool tls = false;
    // The rate, bytes per second, that the session keeps its transfers to
    // on its own, as a client that limits itself does; 0: as fast as it can.
    std::uint64_t clientRate = 0;
};

// Sessions connect one at a time, each waiting for its banner before the
// next connects. This server listens with a backlog of one: connections that
// arrive together overflow its accept queue, and with SYN cookies on, Linux
// then drops the connection on the server's side while the client sees it
// established and waits for a banner that never comes. Whoever connects
// outside FtpClient::open holds this lock the same way.
std::mutex& connect_lock();

// Whether a server has refused the data mode a measurement needs (500, 502
// or 504 to PORT, EPRT, PASV or EPSV) since the program started, so that a
// program can tell that from a failure in its exit status.
bool data_mode_refused();

// An FTP control connection and the data connection it sets up.
class FtpClient {
public:
    // Connects to the account's server (one connection at a time, see
    // connect_lock) and reads the banner; the data mode of later transfers
    // is the account's.
    bool open(const Account& account, const Deadline& deadline, std::string* error);
    // USER and PASS (no PASS when a server whose texts are not known
    // answers USER with 230), then TYPE I where the dialect sends it.
    bool log_in(const Account& account, const Deadline& deadline, std::string* error);
    // open and log_in.
    bool login(const Account& account, const Deadline& deadline, std::string* error);

    // Sends line with CR LF.
    bool send_line(const std::string& line, std::string* error);
    bool read_reply(const Deadline& deadline, Reply* reply, std::string* error);
    // send_line and read_reply.
    bool exchange(const std::string& line, const Deadline& deadline, Reply* reply, std::string* error);
    // exchange, and the reply checked against wanted.
    bool command(const std::string& line, const Expected& wanted, const Deadline& deadline, std::string* error);

    // Sets up the data connection of the next transfer command in the
    // session's mode. Active (PORT, EPRT): listens on 127.0.0.1 and names
    // the listener. Passive (PASV, EPSV): asks for the server's port and
    // connects to it at once, as clients do.
    bool prepare_data(const Deadline& deadline, std::string* error);
    // Sends a transfer command (RETR, STOR) and returns the data connection
    // after its 150: the server's, in active mode (a reply in place of the
    // connection ends the wait at once), the one made by prepare_data in
    // passive mode.
    Fd start_transfer(const std::string& line, const Deadline& deadline, std::string* error);
    // The reply that ends a transfer.
    bool read_transfer_done(const Deadline& deadline, std::string* error);

    // RETR name: the data connection received to its end into buffer (each
    // piece compared with the file of verifyFd at the same offset, when it
    // is not -1), then the reply that ends the transfer; *total the bytes
    // received. afterReceive, when given, runs as soon as the data
    // connection has ended, whether every byte came or not. Downloads and
    // uploads keep to the account's clientRate.
    bool download(const std::string& name, const PageBuffer& buffer, const Deadline& deadline, int verifyFd,
                  std::uint64_t* total, std::string* error, const std::function<void()>& afterReceive = {});
    // STOR name: size bytes of the file of fileFd sent with sendfile (over
    // TLS: read and encrypted), the data connection closed, then the reply
    // that ends the transfer.
    bool upload(const std::string& name, int fileFd, std::uint64_t size, const Deadline& deadline,
                std::string* error);

    // QUIT, its 221, and the server's close.
    bool quit(const Deadline& deadline, std::string* error);
    // Ends the session abruptly: the control connection is reset.
    void reset();

    [[nodiscard]] LineConnection& control() { return control_; }
    [[nodiscard]] const ReplyTexts& texts() const { return *texts_; }
    // How every reply line of the session's dialect ends.
    [[nodiscard]] std::string_view line_end() const { return ftp_wire::line_end(texts_->wire); }

    // Whether reply is what wanted says; otherwise false and the reason,
    // naming the command word of after when it is given.
    static bool expect(const Reply& reply, const Expected& wanted, std::string* error, std::string_view after = {});

    // The replies the session's texts expect.
    [[nodiscard]] Expected banner() const { return {220, texts_->banner}; }
    [[nodiscard]] Expected password_expected() const { return {331, texts_->passwordExpected, 230}; }
    [[nodiscard]] Expected logged_in() const { return {230, texts_->loggedIn, 202}; }
    [[nodiscard]] Expected opening_data() const { return {150, texts_->openingData, 125}; }
    [[nodiscard]] Expected transfer_done() const { return {226, texts_->transferDone, 250}; }
    [[nodiscard]] Expected good_bye() const { return {221, texts_->goodBye}; }

private:
    // True (with the reason, and data_mode_refused set) when reply says the
    // server does not have the data command.
    bool refused_mode(const Reply& reply, std::string* error);
    bool open_passive(const Deadline& deadline, std::string* error);
    Fd await_data(const Deadline& deadline, std::string* error);

    const ReplyTexts* texts_ = &RFC_CODES;
    DataMode dataMode_ = DataMode::Port;
    bool tls_ = false;
    std::uint64_t clientRate_ = 0;
    LineConnection control_;
    Fd dataListener_;
    Fd passiveData_;
};

// Waits until the server on account.port greets and answers QUIT, trying
// again every few milliseconds for at most seconds; false with the last
// reason.
bool wait_until_ready(const Account& account, double seconds, std::string* error);

} // namespace ftp_client
