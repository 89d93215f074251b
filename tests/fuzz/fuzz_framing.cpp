// Fuzzes the framing of the control connection: a LineReader (classic
// framing) fed the input in chunks of varying size, as receives would
// deliver it.
//
// Input: one byte seeding the chunk sizes, one byte saying how many times the
// head of the rest is repeated (below 0xF0: the rest is the stream as it is;
// from 0xF0 on, 1 to 1921 times, so that a small input reaches the 65000
// bytes of an over-long line), one byte giving the length of that head, then
// the bytes: the stream is the head repeated, then the tail once (so that a
// CR can end an over-long line), at most 3 * RECEIVE_MAX bytes.
//
// Invariants, checked against a model of the framing that reads the stream
// itself, not the reader's buffer:
//   - receive_capacity() is never 0 when next() has returned None, and the
//     receive space lies inside the buffer;
//   - every Command line lies inside the reader's buffer, NUL-terminated
//     there, holds no CR and is exactly the next line of the stream (up to a
//     NUL byte in it): the bytes from where the last line ended (after its CR
//     and an LF right after it) up to the next CR that has arrived, or, when
//     none has, everything that has arrived; so the line bytes never add up
//     to more than arrived;
//   - an OverLong report comes only when the unread line fills the last
//     RECEIVE_MAX bytes that arrived, and once per over-long run: the rest of
//     it is dropped up to its CR, and the next line starts after that;
//   - next() returns None after a bounded number of calls.
#include "fuzz_check.h"

#include "session/line_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// Chunk sizes from a small generator: mostly short receives, sometimes a few
// KiB, sometimes as much as there is room for.
class ChunkSizes {
public:
    explicit ChunkSizes(std::uint8_t seed) : state_(0x9E3779B9u ^ (seed * 0x01000193u)) {}
    std::size_t next(std::size_t capacity)
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        std::size_t size = 0;
        switch (state_ % 4) {
        case 0: size = 1 + (state_ >> 8) % 8; break;
        case 1: size = 1 + (state_ >> 8) % 512; break;
        case 2: size = 1 + (state_ >> 8) % 8192; break;
        default: size = capacity; break;
        }
        return size < capacity ? size : capacity;
    }

private:
    std::uint32_t state_;
};

// The first c in text at or after from, or npos; through memchr, which the
// coverage instrumentation leaves alone (a byte loop of ours would cost a
// traced comparison per byte of a 195000-byte stream).
std::size_t find_byte(std::string_view text, char c, std::size_t from)
{
    if (from >= text.size())
        return std::string_view::npos;
    const void* found = std::memchr(text.data() + from, c, text.size() - from);
    if (found == nullptr)
        return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// Where the line after a CR at crAt starts: after the CR, and after an LF
// right behind it.
std::size_t after_line_end(std::string_view stream, std::size_t crAt)
{
    std::size_t next = crAt + 1;
    if (next < stream.size() && stream[next] == '\n')
        ++next;
    return next;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    ChunkSizes chunks(data[0]);
    const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
    // Long streams are rare, so that most inputs run fast.
    const bool repeated = data[1] >= 0xF0;
    const std::size_t repeats = repeated ? 1 + static_cast<std::size_t>(data[1] - 0xF0) * 128 : 1;
    const std::string_view head = repeated ? body.substr(0, data[2]) : body;
    const std::string_view tail = body.substr(head.size());
    // Room for two over-long lines and what follows them.
    constexpr std::size_t STREAM_MAX = 3 * RECEIVE_MAX;
    // Kept between inputs: a fresh allocation per input costs fresh pages.
    static std::string stream;
    stream.clear();
    for (std::size_t i = 0; i < repeats && stream.size() < STREAM_MAX; ++i)
        stream += head;
    stream += tail;
    if (stream.size() > STREAM_MAX)
        stream.resize(STREAM_MAX);
    const std::string_view all(stream);

    // A fresh reader per input, made in the same static storage each time: a
    // heap block of 64 KiB per input would cost more than the framing.
    alignas(LineReader) static unsigned char storage[sizeof(LineReader)];
    static LineReader* reader = nullptr;
    if (reader != nullptr)
        std::destroy_at(reader);
    reader = new (storage) LineReader(Framing::Classic);
    const char* const bufferStart = reader->receive_space();
    const char* const bufferEnd = bufferStart + RECEIVE_BUFFER_SIZE;

    std::size_t fed = 0;       // bytes of the stream handed to the reader
    std::size_t lineBytes = 0; // bytes of all Command lines so far
    std::size_t lineStart = 0; // where the next line begins in the stream
    while (fed < all.size()) {
        const std::size_t capacity = reader->receive_capacity();
        FUZZ_CHECK(capacity > 0, "no room to receive after None");
        std::size_t count = chunks.next(capacity);
        if (count > all.size() - fed)
            count = all.size() - fed;
        char* space = reader->receive_space();
        FUZZ_CHECK(space >= bufferStart && space + count <= bufferEnd, "receive space outside the buffer");
        std::memcpy(space, all.data() + fed, count);
        reader->received(count);
        fed += count;
        const std::string_view arrived = all.substr(0, fed);

        // Every line the reader has, then None; bounded by the bytes it holds.
        for (std::size_t calls = 0;; ++calls) {
            FUZZ_CHECK(calls <= RECEIVE_BUFFER_SIZE + 2, "next() never returns None");
            char* text = nullptr;
            const LineReader::Line line = reader->next(&text);
            if (line == LineReader::Line::None)
                break;
            FUZZ_CHECK(text >= bufferStart && text < bufferEnd, "line outside the buffer");
            const auto* nul =
                static_cast<const char*>(std::memchr(text, '\0', static_cast<std::size_t>(bufferEnd - text)));
            FUZZ_CHECK(nul != nullptr, "line not NUL-terminated inside the buffer");
            const std::string_view got(text, static_cast<std::size_t>(nul - text));
            if (line == LineReader::Line::OverLong) {
                FUZZ_CHECK(lineStart + RECEIVE_MAX == fed, "over-long, but the line does not fill the buffer");
                FUZZ_CHECK(find_byte(arrived, '\r', lineStart) == std::string_view::npos, "over-long, but a CR arrived");
                const std::size_t cr = find_byte(all, '\r', fed);
                lineStart = cr == std::string_view::npos ? all.size() : after_line_end(all, cr);
                continue;
            }
            FUZZ_CHECK(lineStart <= fed, "a line from a run that should be dropped");
            const std::size_t cr = find_byte(arrived, '\r', lineStart);
            const std::string_view expected =
                arrived.substr(lineStart, (cr == std::string_view::npos ? fed : cr) - lineStart);
            FUZZ_CHECK(got == expected.substr(0, find_byte(expected, '\0', 0)), "not the next line of the stream");
            FUZZ_CHECK(find_byte(got, '\r', 0) == std::string_view::npos, "a command line holds a CR");
            FUZZ_CHECK(cr != std::string_view::npos || expected.size() < RECEIVE_MAX,
                       "a line without its CR that fills the buffer");
            lineStart = cr == std::string_view::npos ? fed : after_line_end(all, cr);
            lineBytes += got.size();
            FUZZ_CHECK(lineBytes <= fed, "more line bytes than arrived");
        }
        FUZZ_CHECK(reader->receive_capacity() > 0, "no room to receive after None");
    }
    return 0;
}
