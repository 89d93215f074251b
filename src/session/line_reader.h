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
#pragma once

#include <cstddef>

// The receive buffer, and the most that a command line may hold: every
// receive asks for at most what is left of RECEIVE_MAX, so the NUL after
// a line always fits.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
inline constexpr std::size_t RECEIVE_MAX = 65000;

enum class Framing {
    Classic,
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

    [[nodiscard]] Framing framing() const { return framing_; }

private:
    void compact();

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
};
