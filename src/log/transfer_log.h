// The transfer log: one line per RETR or STOR that has begun (its file open
// and its 150 reply sent), completed or not, in the xferlog format that log
// analysers read:
//
//   Tue Dec 24 10:11:12 2026 1 192.0.2.7 5120 /srv/ftp/a.txt b _ o r bob ftp 0 * c
//
// The local time the transfer ended, its whole seconds (rounded, at least
// 1), the client's address, the bytes moved, the file on disk (whitespace
// and control bytes in it written as "_", so every line has the same
// fields), "b" (bytes move unchanged, whatever TYPE says), "_" (no
// compression or archiving), "o" for a download or "i" for an upload, "r"
// (a user with an account) and the user name, or "a" (an anonymous login)
// and the e-mail text it gave ("*" for none), the service, "ftp" (or "ftps"
// for a transfer over an encrypted data connection, the form's one field
// that can say so), "0 *" (no identity lookup), and "c" when every byte
// moved or "i" when the transfer broke off.
//
// Sessions hand their line to a writer thread and never wait for the disk;
// the file is opened once at start and reopened on request (after logrotate
// has moved it away). The stop waits for the writer only until a deadline.
#pragma once

#include "platform/deadline.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

enum class TransferDirection : char {
    Outgoing = 'o', // RETR
    Incoming = 'i', // STOR
};

struct TransferRecord {
    std::time_t finished = 0;       // wall clock at the end
    double seconds = 0;             // how long it ran
    std::string_view remoteHost;    // the client's address, as text
    // Moved over the data connection: of a download, from its restart
    // offset on, and for one that broke off the units handed over in full;
    // of an upload, what was written to the file.
    std::uint64_t bytes = 0;
    std::string_view path;          // the file on disk
    TransferDirection direction = TransferDirection::Outgoing;
    // The user name; for an anonymous login the e-mail text it gave.
    std::string_view userName;
    bool anonymous = false;
    bool complete = false;
    // The data connection was encrypted (PROT P).
    bool secured = false;
};

// Opens (creating it, mode 0640 less the umask) the log at path for
// appending and starts its writer; false with *error set ("PATH: what went
// wrong") when it cannot be opened. Main thread, before the server starts.
[[nodiscard]] bool transfer_log_open(const std::string& path, std::string* error);
// True while a log is open.
[[nodiscard]] bool transfer_log_enabled();
// Queues the record's line for the writer and returns at once; does nothing
// when no log is open. Any thread.
void transfer_log_write(const TransferRecord& record);
// Asks the writer to open the path again and write to the new file from then
// on; a failure keeps the old file and is reported on standard error.
void transfer_log_reopen();
// Writes what is queued, stops the writer and closes the file. A file that
// takes nothing (a FIFO or terminal whose reader has stopped) is waited for
// until deadline at most; what it has not taken by then is dropped, and one
// line on standard error says how many lines that was.
void transfer_log_close(platform::Deadline deadline);

// The line of one record, with its closing line feed.
[[nodiscard]] std::string transfer_log_line(const TransferRecord& record);
