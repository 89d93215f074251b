// LineReader: the framing of a control connection. It owns the receive
// buffer; the session receives into it and takes command lines out of it,
// each NUL-terminated in place, without its line end.
//
// Classic framing: a line ends at a CR, and an LF right after that CR belongs
// to the line end. Every line of a receive is a command of its own, in order,
// and so is the text after the last CR when the receive did not fill the
// buffer (a receive with no CR at all is one command). When the buffer is
// full, the text after the last CR waits for more; a line that fills the
// whole buffer without a CR is over-long: it is reported once and the rest of
// it, up to its CR, is dropped.
//
// Stream framing (RFC 959's Telnet stream): a line ends at an LF, and a CR
// right before it belongs to the line end. A line may come in several
// receives and several lines in one. Telnet commands (IAC sequences) and NUL
// bytes are taken out as they arrive, IAC IAC standing for one 0xFF byte. A
// line longer than STREAM_LINE_MAX is reported once and dropped up to its LF.
#pragma once

#include <cstddef>
#include <string_view>

// The receive buffer, and the most that a command line may hold: every
// receive asks for at most what is left of RECEIVE_MAX, so the NUL after
// a line always fits.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
inline constexpr std::size_t RECEIVE_MAX = 65000;

// The longest line of the stream framing, without its end.
inline constexpr std::size_t STREAM_LINE_MAX = 8192;

enum class Framing {
    Classic,
    Stream,
};

class LineReader {
public:
    explicit LineReader(Framing framing) : framing_(framing) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Where the next receive goes, and how much it may take (never 0 after
    // next() has returned None).
    [[nodiscard]] char* receive_space() { return buffer_ + end_; }
    [[nodiscard]] std::size_t receive_capacity() const { return RECEIVE_MAX - end_; }
    // Records that count bytes have arrived in receive_space().
    void received(std::size_t count);

    enum class Line {
        Command,  // *text is the next line, NUL-terminated, without its end
        OverLong, // a line too long for the buffer began (*text is its start,
                  // NUL-terminated, valid until the next receive); answer it once
        None,     // no complete line: receive more
    };
    [[nodiscard]] Line next(char** text);

    // Stream framing: the next complete line without taking it (false when
    // there is none), and taking it. A transfer looks at what its client
    // sends meanwhile this way and leaves the rest for after it.
    [[nodiscard]] bool peek(std::string_view* text);
    void skip();
    // True when nothing more can be received before lines are taken.
    [[nodiscard]] bool full() const { return end_ >= RECEIVE_MAX; }
    // Classic framing: the unread text does not end with a line end, so its
    // last line may go on in bytes that are already on their way (one line
    // that TCP delivered in pieces).
    [[nodiscard]] bool awaits_line_end() const;
    // How many bytes are received and not yet taken.
    [[nodiscard]] std::size_t unread_size() const { return end_ - start_; }
    // Drops everything received and not yet taken, and whatever a line or a
    // Telnet command cut by the last receive had begun: the reader is as
    // new. For the moment the connection's transport changes, when nothing
    // that came before may be taken for what comes after.
    void clear();

    [[nodiscard]] Framing framing() const { return framing_; }

private:
    void compact();
    [[nodiscard]] Line next_stream(char** text);
    // Takes the Telnet commands and NUL bytes out of [from, end_).
    void strip_telnet(std::size_t from);
    // The end of the first complete line (its LF), or nullptr.
    [[nodiscard]] char* stream_line_end();

    Framing framing_;
    char buffer_[RECEIVE_BUFFER_SIZE];
    // The unread bytes are [start_, end_).
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    // An over-long line is being dropped up to its CR.
    bool discarding_ = false;
    // The last line ended with a CR at the end of the buffer: an LF that
    // starts the next receive belongs to it.
    bool lfMayFollow_ = false;
    // Stream framing: how far into a Telnet command the last receive ended
    // (0 none, 1 after IAC, 2 after IAC and an option verb).
    int telnetState_ = 0;
};
