// The classic framing of command lines.
#include "session/line_reader.h"

#include <cstring>

void LineReader::received(std::size_t count)
{
    if (count == 0)
        return;
    const std::size_t before = end_;
    end_ += count;
    if (lfMayFollow_ && buffer_[before] == '\n' && start_ == before)
        ++start_;
    lfMayFollow_ = false;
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

LineReader::Line LineReader::next(char** text)
{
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
