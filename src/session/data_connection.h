// Data connections: the server connects to the endpoint that the client gave
// with PORT or EPRT, or accepts the client's connection on the passive
// listener that PASV or EPSV opened, one connection per transfer command,
// and paces what it sends on the slot's writeEvent. Every wait on a data
// connection is bounded by data_timeout without progress, and ends at once
// when the control connection closes.
#pragma once

#include "platform/file.h"
#include "platform/socket.h"
#include "platform/transport.h"
#include "platform/wait.h"
#include "session/transfer_pace.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The block of the original transfer design, 65000 bytes. RETR and STOR
// move larger units (below), measured against it.
inline constexpr std::size_t TRANSFER_BLOCK = 65000;
// The unit of RETR: each paced send hands this much of the file to the
// connection. Larger than TRANSFER_BLOCK because every unit costs a
// readiness check, a look at the control connection and, in the classic
// dialect, a pacing wait that may go through the main thread; with units of
// 65000 bytes those fixed costs, not the moving of bytes, bound a download,
// and with 1 MiB the classic dialect's pacing wake-ups still cost half as
// much CPU again per GiB as the send itself (docs/performance.md). Within a
// unit every wait for room in the socket watches the control connection,
// so the standard dialect's ABOR and STAT are answered within one wait; the
// unit only bounds how much goes by between two looks when the socket never
// fills.
inline constexpr std::size_t RETR_SEND_UNIT = 64u << 20;
// The receive unit of STOR and the size of each slot's transfer buffer:
// every write into the page cache has a fixed cost, so large pieces matter.
inline constexpr std::size_t TRANSFER_BUFFER_SIZE = 1u << 20;
static_assert(RETR_SEND_UNIT > TRANSFER_BLOCK && TRANSFER_BUFFER_SIZE > TRANSFER_BLOCK);
// The largest unit of a transfer under a bandwidth limit, either way: one
// receive of STOR, and the RETR unit it had before RETR's grew.
inline constexpr std::size_t RATE_UNIT_MOST = 1u << 20;
static_assert(RATE_UNIT_MOST <= RETR_SEND_UNIT && RATE_UNIT_MOST <= TRANSFER_BUFFER_SIZE);
// The copy method reads into the slot's transfer buffer.
static_assert(TRANSFER_BUFFER_SIZE >= platform::COPY_BLOCK);
// The longest wait for a write notification before a paced send goes ahead.
inline constexpr int WRITE_WAIT_MS = 300;

// How a pacing wait ended.
enum class PaceWait {
    Writable, // the socket can take data (at once, or by its notification)
    Waited,   // WRITE_WAIT_MS passed first: the send goes ahead anyway
    Watched,  // the control connection hung up: the transfer ends
};

// The data socket of one transfer command, a local of that command, and the
// transport the command moves its bytes through, which the connection owns
// (the plain one over its socket; one that encrypts can take its place
// before the handshake). While it is open the slot knows it, so that a
// server stop can end a transfer that is blocked on it. Closing ends the
// transport, cancels the socket's notifications and forgets it in the slot
// before the descriptor is closed. Every wait of the transfer watches the
// session's control connection (watch()): its hang-up ends the wait, and,
// once asked, so does its input.
class DataConnection {
public:
    explicit DataConnection(int slotIndex);
    DataConnection(const DataConnection&) = delete;
    DataConnection& operator=(const DataConnection&) = delete;
    ~DataConnection() { close(); }

    [[nodiscard]] platform::SocketHandle socket() const { return socket_.get(); }
    [[nodiscard]] platform::Transport& transport() { return *transport_; }
    // What the transfer's waits watch: the control connection's hang-up,
    // and its input while watch_input is on.
    [[nodiscard]] const platform::Watch& watch() const { return watch_; }
    // The control connection's hang-up alone, for the waits that its
    // commands never end (a send of listing lines, the pacing wait).
    [[nodiscard]] platform::Watch hang_up_watch() const { return platform::Watch{watch_.connection}; }
    // From now on the transfer's receives and file sends also end when the
    // control connection has input (on), or again only when it hangs up.
    void watch_input(bool on) { watch_.input = on; }
    void close();

private:
    friend bool open_data_connection(DataConnection& data, std::string_view socketErrorText, bool sendsFile);
    friend PaceWait await_writable(int slotIndex, DataConnection& data);
    // Counted among the data connections open (the status endpoint's
    // sessions in a transfer) from its opening to its close.
    void count_open();
    int slotIndex_;
    platform::Socket socket_;
    platform::ConnectionTransport transport_;
    platform::Watch watch_;
    bool registered_ = false;
    bool counted_ = false;
};

// The longest a data connection may go without moving a byte, in
// milliseconds (platform::NO_STALL_LIMIT when data_timeout is off).
[[nodiscard]] int data_stall_ms();

// The opening that LIST, RETR and STOR share: sends "150 Creating data
// stream." on the control connection (not logged), then either, with a
// passive listener pending, accepts the client's connection on it (only
// from the control peer's address), or creates a TCP socket and connects it,
// unbound, to the session's data endpoint (from PORT or EPRT); either way
// waiting no longer than data_timeout and only while the control connection
// stays. Then the connection's transport makes its handshake (nothing for
// the plain one), within data_timeout as well: under PROT P the encrypted
// transport takes the plain one's place first, with the server as the TLS
// server whichever side connected (sendsFile: a download, which the kernel
// may encrypt). A socket that cannot be created is shown to the operator
// with socketErrorText; a connection that cannot be made with the 'connect'
// box, where the dialect shows boxes, and with a log line where it does not
// (a TLS handshake that fails or does not resume is logged with the
// client's address). True when connected.
[[nodiscard]] bool open_data_connection(DataConnection& data, std::string_view socketErrorText,
                                        bool sendsFile = false);

// Registers the data socket for FD_WRITE | FD_CONNECT as the slot's message,
// which reports FD_WRITE at once when the socket can take data, then waits at
// most WRITE_WAIT_MS for the slot's writeEvent, and no longer than the
// control connection stays. The caller resets writeEvent after its send. A
// timeout is not an error, but it is no progress either: a caller that
// sends less than the socket holds counts the time it spends in Waited
// toward data_timeout. The registration leaves the socket non-blocking.
[[nodiscard]] PaceWait await_writable(int slotIndex, DataConnection& data);

enum class DataSend { Sent, Failed, TimedOut };
// One paced block: await_writable (where the dialect paces its sends), the
// whole block handed to the connection (a partial send is followed by the
// rest), writeEvent reset.
[[nodiscard]] DataSend send_paced(int slotIndex, DataConnection& data, const char* block, std::size_t length);
// The same pacing for bytes of a file, sent by the server's send_method
// (sendfile, or the copy method through copyBuffer, COPY_BLOCK bytes and
// page-aligned): await_writable, length bytes from offset handed to the
// connection in full, writeEvent reset.
[[nodiscard]] platform::FileSend send_file_paced(int slotIndex, DataConnection& data, platform::File& file,
                                                 std::uint64_t offset, std::size_t length, char* copyBuffer,
                                                 std::size_t* sent);

enum class TransferControl { Continue, Abort };
// Between the units of a transfer, in a dialect that reads its control
// connection meanwhile: takes in what the client has sent, answers STAT at
// once (with what pace says the transfer has moved, how fast, and its
// limit), and says Abort for ABOR (or when the control connection is gone).
// Other commands stay in the session's line reader, answered after the
// transfer, in order.
[[nodiscard]] TransferControl transfer_check_control(int slotIndex, const TransferPace& pace);
// Before a unit of a transfer paced to a rate: waits for its turn
// (pace.turn()), watching the control connection as the transfer's waits
// do (data.watch()): its hang-up ends the transfer at once (Abort), and its
// input is taken in meanwhile (STAT answered, ABOR: Abort), the wait going
// on to its turn. Continue at once without a limit.
[[nodiscard]] TransferControl transfer_wait_turn(int slotIndex, DataConnection& data, const TransferPace& pace);
// The end of a transfer cut by ABOR: sends and logs the transfer's 426, and
// leaves ABOR's own answer in reply. True when ABOR cut it (reply set).
[[nodiscard]] bool transfer_answer_abort(int slotIndex, char* reply);
