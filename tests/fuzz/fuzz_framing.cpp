// Fuzzes the framing of the control connection: a LineReader, in either
// framing, fed the input in chunks of varying size, as receives would deliver
// it, and checked line by line against a model of that framing that reads
// the stream itself, not the reader's buffer.
//
// Input: four bytes, then the bytes of the stream.
//   0: seeds the sizes of the receives; its top bit chooses the stream
//      framing, clear the classic one;
//   1: the low two bits choose how receives are cut: 1 right after each CR,
//      2 right after each LF (so a line end can straddle two receives),
//      otherwise by the seeded sizes; the top four bits all set repeat the
//      head of the bytes (so a small input can make the 65000 bytes of a
//      classic over-long line), bits 2 and 3 are the high bits of the count;
//   2: the count of repeats, less one, with those two bits above it (1 to
//      1024);
//   3: the length of the head.
// The stream is the head repeated, then the rest once (so that a line end
// can follow an over-long line), at most 3 * RECEIVE_MAX bytes; without the
// repeat it is the bytes as they are.
//
// Invariants of both framings:
//   - receive_capacity() is never 0 when next() has returned None, and the
//     receive space lies inside the buffer;
//   - every line lies inside the reader's buffer, NUL-terminated there, and
//     is exactly the model's next line; so the line bytes never add up to
//     more than arrived;
//   - next() returns None after a bounded number of calls.
// Classic framing (the model's rules): a line starts where the last one ended
// (after its CR, and after an LF right after that CR, also when the LF comes
// in the next receive) and runs to the next CR that has arrived, or, when
// none has, to the end of what has arrived (up to a NUL byte in it); it holds
// no CR, and without its CR it is shorter than RECEIVE_MAX. OverLong comes
// only when the unread line fills the last RECEIVE_MAX bytes that arrived,
// and once per over-long run: the rest is dropped up to its CR.
// Stream framing: Telnet commands (IAC and the byte after it, and an option
// byte after WILL, WONT, DO and DONT) and NUL bytes are taken out, IAC IAC
// standing for one 0xFF byte; a line ends at an LF, and a CR right before it
// belongs to the line end; a line of more than STREAM_LINE_MAX bytes
// without its end is OverLong, reported once with its first STREAM_LINE_MAX
// bytes, as soon as it is certain (more than STREAM_LINE_MAX + 1 bytes have
// come, or STREAM_LINE_MAX + 1 that do not end in a CR), and dropped up to
// its LF; a partial line waits. peek() shows exactly the next complete line
// that next() would hand out as a Command, and false when there is none;
// skip() takes it. In the classic framing peek() is always false.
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

// What the model expects next() to hand out.
struct Expected {
    LineReader::Line line;
    std::string_view text;
};

// The classic framing's model over the stream as it has arrived.
class ClassicModel {
public:
    explicit ClassicModel(std::string_view all) : all_(all) {}

    void arrived(std::size_t fed) { fed_ = fed; }

    // Checks what next() gave (None included) and moves past it.
    void check(LineReader::Line line, std::string_view got)
    {
        const std::string_view arrived = all_.substr(0, fed_);
        if (line == LineReader::Line::None)
            return;
        if (line == LineReader::Line::OverLong) {
            FUZZ_CHECK(lineStart_ + RECEIVE_MAX == fed_, "over-long, but the line does not fill the buffer");
            FUZZ_CHECK(find_byte(arrived, '\r', lineStart_) == std::string_view::npos, "over-long, but a CR arrived");
            const std::size_t cr = find_byte(all_, '\r', fed_);
            lineStart_ = cr == std::string_view::npos ? all_.size() : after_line_end(all_, cr);
            return;
        }
        FUZZ_CHECK(lineStart_ <= fed_, "a line from a run that should be dropped");
        const std::size_t cr = find_byte(arrived, '\r', lineStart_);
        const std::string_view expected =
            arrived.substr(lineStart_, (cr == std::string_view::npos ? fed_ : cr) - lineStart_);
        FUZZ_CHECK(got == expected.substr(0, find_byte(expected, '\0', 0)), "not the next line of the stream");
        FUZZ_CHECK(find_byte(got, '\r', 0) == std::string_view::npos, "a command line holds a CR");
        FUZZ_CHECK(cr != std::string_view::npos || expected.size() < RECEIVE_MAX,
                   "a line without its CR that fills the buffer");
        lineStart_ = cr == std::string_view::npos ? fed_ : after_line_end(all_, cr);
    }

private:
    std::string_view all_;
    std::size_t fed_ = 0;
    std::size_t lineStart_ = 0; // where the next line begins in the stream
};

// The stream framing's model: the stream with its Telnet commands and NUL
// bytes taken out, as it arrives, and the lines in it.
class StreamModel {
public:
    StreamModel() { clean_.clear(); }

    void arrived(std::string_view bytes)
    {
        for (char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (telnet_ == AFTER_IAC) {
                if (byte == 0xFF)
                    clean_ += c;
                telnet_ = byte >= 251 && byte <= 254 ? OPTION : DATA;
            } else if (telnet_ == OPTION) {
                telnet_ = DATA;
            } else if (byte == 0xFF) {
                telnet_ = AFTER_IAC;
            } else if (byte != 0) {
                clean_ += c;
            }
        }
    }

    // What next() must give now; moves past it.
    Expected next()
    {
        for (;;) {
            const std::size_t lf = find_byte(clean_, '\n', lineStart_);
            if (discarding_) {
                if (lf == std::string_view::npos) {
                    lineStart_ = clean_.size();
                    return {LineReader::Line::None, {}};
                }
                discarding_ = false;
                lineStart_ = lf + 1;
                continue;
            }
            if (lf != std::string_view::npos) {
                const std::string_view text = line_at(lf);
                lineStart_ = lf + 1;
                if (text.size() > STREAM_LINE_MAX)
                    return {LineReader::Line::OverLong, text.substr(0, STREAM_LINE_MAX)};
                return {LineReader::Line::Command, text};
            }
            const std::string_view partial = std::string_view(clean_).substr(lineStart_);
            const bool overLong = partial.size() > STREAM_LINE_MAX + 1 ||
                                  (partial.size() == STREAM_LINE_MAX + 1 && partial.back() != '\r');
            if (!overLong)
                return {LineReader::Line::None, {}};
            discarding_ = true;
            lineStart_ = clean_.size();
            return {LineReader::Line::OverLong, partial.substr(0, STREAM_LINE_MAX)};
        }
    }

    // The line peek() must show, when there is one.
    [[nodiscard]] bool peekable(std::string_view* text) const
    {
        if (discarding_)
            return false;
        const std::size_t lf = find_byte(clean_, '\n', lineStart_);
        if (lf == std::string_view::npos)
            return false;
        *text = line_at(lf);
        return text->size() <= STREAM_LINE_MAX;
    }

    void skip()
    {
        const std::size_t lf = find_byte(clean_, '\n', lineStart_);
        if (lf != std::string_view::npos)
            lineStart_ = lf + 1;
    }

private:
    enum Telnet { DATA, AFTER_IAC, OPTION };

    // The line that ends at the LF at lf, without its CR LF.
    [[nodiscard]] std::string_view line_at(std::size_t lf) const
    {
        std::string_view text = std::string_view(clean_).substr(lineStart_, lf - lineStart_);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        return text;
    }

    // Kept between inputs: a fresh allocation per input costs fresh pages.
    static inline std::string clean_;
    Telnet telnet_ = DATA;
    std::size_t lineStart_ = 0;
    bool discarding_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const Framing framing = (data[0] & 0x80) != 0 ? Framing::Stream : Framing::Classic;
    ChunkSizes chunks(data[0]);
    const int cut = data[1] & 3;
    const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
    // Long streams are rare, so that most inputs run fast.
    const bool repeated = (data[1] & 0xF0) == 0xF0;
    const std::size_t repeats = repeated ? 1 + data[2] + 256 * static_cast<std::size_t>((data[1] >> 2) & 3) : 1;
    const std::string_view head = repeated ? body.substr(0, data[3]) : body;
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
    reader = new (storage) LineReader(framing);
    const char* const bufferStart = reader->receive_space();
    const char* const bufferEnd = bufferStart + RECEIVE_BUFFER_SIZE;

    ClassicModel classic(all);
    StreamModel streamModel;
    std::size_t fed = 0;       // bytes of the stream handed to the reader
    std::size_t lineBytes = 0; // bytes of all lines so far
    while (fed < all.size()) {
        const std::size_t capacity = reader->receive_capacity();
        FUZZ_CHECK(capacity > 0, "no room to receive after None");
        std::size_t count = chunks.next(capacity);
        if (cut == 1 || cut == 2) {
            const std::size_t end = find_byte(all, cut == 1 ? '\r' : '\n', fed);
            if (end != std::string_view::npos && end + 1 - fed <= capacity)
                count = end + 1 - fed;
        }
        if (count > all.size() - fed)
            count = all.size() - fed;
        char* space = reader->receive_space();
        FUZZ_CHECK(space >= bufferStart && space + count <= bufferEnd, "receive space outside the buffer");
        std::memcpy(space, all.data() + fed, count);
        reader->received(count);
        if (framing == Framing::Classic)
            classic.arrived(fed + count);
        else
            streamModel.arrived(all.substr(fed, count));
        fed += count;

        // Now and then a look at the next line first, as a transfer takes
        // one, and now and then that line taken with skip().
        const std::size_t look = chunks.next(3);
        if (look >= 2) {
            std::string_view peeked;
            const bool shown = reader->peek(&peeked);
            if (framing == Framing::Classic) {
                FUZZ_CHECK(!shown, "peek() showed a line in the classic framing");
            } else {
                std::string_view expected;
                const bool peekable = streamModel.peekable(&expected);
                FUZZ_CHECK(shown == peekable, "peek() and next() disagree on whether a line is there");
                FUZZ_CHECK(!shown || peeked == expected, "peek() showed another line than next() would");
                if (shown && look == 3) {
                    reader->skip();
                    streamModel.skip();
                }
            }
        }

        // Every line the reader has, then None; bounded by the bytes it holds.
        for (std::size_t calls = 0;; ++calls) {
            FUZZ_CHECK(calls <= RECEIVE_BUFFER_SIZE + 2, "next() never returns None");
            char* text = nullptr;
            const LineReader::Line line = reader->next(&text);
            std::string_view got;
            if (line != LineReader::Line::None) {
                FUZZ_CHECK(text >= bufferStart && text < bufferEnd, "line outside the buffer");
                const auto* nul =
                    static_cast<const char*>(std::memchr(text, '\0', static_cast<std::size_t>(bufferEnd - text)));
                FUZZ_CHECK(nul != nullptr, "line not NUL-terminated inside the buffer");
                got = std::string_view(text, static_cast<std::size_t>(nul - text));
            }
            if (framing == Framing::Classic) {
                classic.check(line, got);
            } else {
                const Expected expected = streamModel.next();
                FUZZ_CHECK(line == expected.line, "next() gave another kind of answer than the framing's rules");
                FUZZ_CHECK(got == expected.text, "not the next line of the stream");
            }
            if (line == LineReader::Line::None)
                break;
            if (line == LineReader::Line::Command) {
                lineBytes += got.size();
                FUZZ_CHECK(lineBytes <= fed, "more line bytes than arrived");
            }
        }
        FUZZ_CHECK(reader->receive_capacity() > 0, "no room to receive after None");
    }
    return 0;
}
