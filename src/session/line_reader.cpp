// The framings of command lines.
#include "session/line_reader.h"

#include <cstring>

namespace {

constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char WILL = 251;

} // namespace

void LineReader::received(std::size_t count)
{
    if (count == 0)
        return;
    const std::size_t before = end_;
    end_ += count;
    if (framing_ == Framing::Stream) {
        strip_telnet(before);
        return;
    }
    if (lfMayFollow_ && buffer_[before] == '\n' && start_ == before)
        ++start_;
    lfMayFollow_ = false;
}

bool LineReader::awaits_line_end() const
{
    if (framing_ != Framing::Classic || end_ == start_ || full())
        return false;
    const char last = buffer_[end_ - 1];
    const bool crLfEnd = last == '\n' && end_ - start_ >= 2 && buffer_[end_ - 2] == '\r';
    return last != '\r' && !crLfEnd;
}

void LineReader::clear()
{
    start_ = end_ = 0;
    discarding_ = false;
    lfMayFollow_ = false;
    telnetState_ = 0;
}

void LineReader::compact()
{
    if (start_ == end_) {
        start_ = end_ = 0;
        return;
    }
    if (start_ > 0) {
        std::memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
}

void LineReader::strip_telnet(std::size_t from)
{
    std::size_t out = from;
    for (std::size_t in = from; in < end_; ++in) {
        const auto byte = static_cast<unsigned char>(buffer_[in]);
        if (telnetState_ == 1) {
            // IAC IAC is a data byte; WILL, WONT, DO and DONT take an option
            // byte; every other command is two bytes.
            telnetState_ = byte >= WILL && byte <= DONT ? 2 : 0;
            if (byte == IAC)
                buffer_[out++] = static_cast<char>(IAC);
            continue;
        }
        if (telnetState_ == 2) {
            telnetState_ = 0;
            continue;
        }
        if (byte == IAC) {
            telnetState_ = 1;
            continue;
        }
        if (byte == 0)
            continue;
        buffer_[out++] = buffer_[in];
    }
    end_ = out;
}

char* LineReader::stream_line_end()
{
    return static_cast<char*>(std::memchr(buffer_ + start_, '\n', end_ - start_));
}

bool LineReader::peek(std::string_view* text)
{
    if (framing_ != Framing::Stream || discarding_)
        return false;
    char* lf = stream_line_end();
    if (lf == nullptr)
        return false;
    std::size_t length = static_cast<std::size_t>(lf - (buffer_ + start_));
    if (length > 0 && buffer_[start_ + length - 1] == '\r')
        --length;
    // An over-long line is no line: next() answers it as such.
    if (length > STREAM_LINE_MAX)
        return false;
    *text = std::string_view(buffer_ + start_, length);
    return true;
}

void LineReader::skip()
{
    if (char* lf = stream_line_end())
        start_ = static_cast<std::size_t>(lf - buffer_) + 1;
}

LineReader::Line LineReader::next_stream(char** text)
{
    for (;;) {
        if (start_ == end_) {
            start_ = end_ = 0;
            return Line::None;
        }
        char* begin = buffer_ + start_;
        char* lf = stream_line_end();
        if (discarding_) {
            if (lf == nullptr) {
                start_ = end_ = 0;
                return Line::None;
            }
            discarding_ = false;
            start_ = static_cast<std::size_t>(lf - buffer_) + 1;
            continue;
        }
        const std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - begin) : end_ - start_;
        // A CR at the end of a partial line may be the start of its line end,
        // whose LF comes with the next receive.
        const bool crEnded = length > 0 && begin[length - 1] == '\r';
        if (length - (crEnded ? 1 : 0) > STREAM_LINE_MAX) {
            // Too long, whether its end has come or not: answered once,
            // dropped up to its LF.
            begin[STREAM_LINE_MAX] = '\0';
            *text = begin;
            if (lf != nullptr) {
                start_ = static_cast<std::size_t>(lf - buffer_) + 1;
            } else {
                discarding_ = true;
                start_ = end_ = 0;
            }
            return Line::OverLong;
        }
        if (lf == nullptr) {
            // A partial line waits for the rest.
            compact();
            return Line::None;
        }
        begin[length - (crEnded ? 1 : 0)] = '\0';
        start_ = static_cast<std::size_t>(lf - buffer_) + 1;
        *text = begin;
        return Line::Command;
    }
}

LineReader::Line LineReader::next(char** text)
{
    if (framing_ == Framing::Stream)
        return next_stream(text);
    for (;;) {
        if (start_ == end_) {
            start_ = end_ = 0;
            return Line::None;
        }
        char* begin = buffer_ + start_;
        const std::size_t unread = end_ - start_;
        auto* cr = static_cast<char*>(std::memchr(begin, '\r', unread));
        if (discarding_) {
            if (cr == nullptr) {
                start_ = end_ = 0;
                return Line::None;
            }
            discarding_ = false;
            start_ = static_cast<std::size_t>(cr - buffer_) + 1;
            if (start_ < end_ && buffer_[start_] == '\n')
                ++start_;
            else if (start_ == end_)
                lfMayFollow_ = true;
            continue;
        }
        if (cr != nullptr) {
            *cr = '\0';
            start_ = static_cast<std::size_t>(cr - buffer_) + 1;
            if (start_ < end_ && buffer_[start_] == '\n')
                ++start_;
            else if (start_ == end_)
                lfMayFollow_ = true;
            *text = begin;
            return Line::Command;
        }
        if (end_ < RECEIVE_MAX) {
            // The rest of a receive that did not fill the buffer is one line.
            buffer_[end_] = '\0';
            *text = begin;
            start_ = end_ = 0;
            return Line::Command;
        }
        if (start_ == 0) {
            // A whole buffer without a line end: its start is shown to the
            // caller until the next receive.
            discarding_ = true;
            buffer_[end_] = '\0';
            *text = buffer_;
            start_ = end_ = 0;
            return Line::OverLong;
        }
        // The buffer is full and its last line goes on in the next receive.
        compact();
        return Line::None;
    }
}
