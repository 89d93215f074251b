// Fuzzes the PROXY header's parser: proxy_header_parse over the input, as
// the bytes a connection from a trusted proxy begins with.
//
// Input: the bytes, as they arrived (any length; at most PROXY_HEADER_MAX
// of them can matter).
//
// Invariants:
//   - Done: the header is 1 to PROXY_HEADER_MAX bytes of the input; a
//     version 1 header is at most 107 bytes and ends in its only LF, right
//     after a CR; the same bytes alone give the same header (what follows
//     never changes it), and every shorter start of it is Incomplete; a
//     header that names a client names it and its destination in one family;
//   - Incomplete: fewer than PROXY_HEADER_MAX bytes, every shorter start is
//     Incomplete too (so every byte taken belongs to a header), and a
//     version 1 start holds no LF;
//   - Malformed: a reason is given, and no byte added after the input
//     makes it a header.
#include "fuzz_check.h"

#include "session/proxy_header.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

ProxyParse parse(const std::uint8_t* data, std::size_t size, ProxyHeader* header, const char** problem = nullptr)
{
    *header = ProxyHeader{};
    return proxy_header_parse(data, size, header, problem);
}

bool same(const ProxyHeader& a, const ProxyHeader& b)
{
    return a.length == b.length && a.local == b.local &&
           (a.local || (a.source == b.source && a.destination == b.destination));
}

std::vector<std::uint8_t> extended;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ProxyHeader header;
    const char* problem = nullptr;
    const ProxyParse result = parse(data, size, &header, &problem);
    ProxyHeader again;
    switch (result) {
    case ProxyParse::Done: {
        FUZZ_CHECK(header.length > 0 && header.length <= size && header.length <= PROXY_HEADER_MAX,
                   "the header is not a part of the input");
        if (data[0] == 'P') {
            FUZZ_CHECK(header.length <= PROXY_V1_MAX, "a version 1 header longer than 107 bytes");
            FUZZ_CHECK(header.length >= 2 && data[header.length - 1] == '\n' && data[header.length - 2] == '\r',
                       "a version 1 header that does not end in CR LF");
            FUZZ_CHECK(std::memchr(data, '\n', header.length - 1) == nullptr, "a version 1 header with two LFs");
        }
        FUZZ_CHECK(parse(data, header.length, &again) == ProxyParse::Done && same(header, again),
                   "the header alone is another header");
        for (std::size_t cut = 0; cut < header.length; ++cut)
            FUZZ_CHECK(parse(data, cut, &again) == ProxyParse::Incomplete, "a start of a header is not Incomplete");
        if (!header.local)
            FUZZ_CHECK(header.source.family() == header.destination.family(),
                       "source and destination of two families");
        break;
    }
    case ProxyParse::Incomplete:
        FUZZ_CHECK(size < PROXY_HEADER_MAX, "a header as long as the most taken is still Incomplete");
        if (size > 0) {
            FUZZ_CHECK(parse(data, size - 1, &again) == ProxyParse::Incomplete, "a shorter start is not Incomplete");
            FUZZ_CHECK(parse(data, size / 2, &again) == ProxyParse::Incomplete, "half of it is not Incomplete");
            if (data[0] == 'P')
                FUZZ_CHECK(std::memchr(data, '\n', size) == nullptr, "an Incomplete version 1 start with an LF");
        }
        break;
    case ProxyParse::Malformed: {
        FUZZ_CHECK(problem != nullptr && problem[0] != '\0', "Malformed without a reason");
        static const std::uint8_t tails[][2] = {{'\r', '\n'}, {0, 0}, {0x21, 0x11}};
        for (const auto& tail : tails) {
            extended.assign(data, data + size);
            extended.insert(extended.end(), tail, tail + 2);
            FUZZ_CHECK(parse(extended.data(), extended.size(), &again) == ProxyParse::Malformed,
                       "bytes after a malformed start made it a header");
        }
        break;
    }
    }
    return 0;
}
