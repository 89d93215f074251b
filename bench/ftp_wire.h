// ftp_wire: the FTP wire formats a benchmark client needs to talk to this
// server in either dialect and to other FTP servers, without any socket: how
// one whole reply is cut from the bytes received (a single line ending in LF
// CR in the classic dialect; RFC 959 lines ending in CR LF, a multi-line
// reply taken whole, in the standard dialect and every other server), how
// PORT and EPRT name an endpoint, how the port is read from a 227 (PASV)
// or 229 (EPSV) reply, and the PROXY header a balancer sends first.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ftp_wire {

enum class Dialect { Classic, Rfc };

// How a data connection is set up: the client listens and names its endpoint
// (PORT, EPRT), or the server listens and names its own (PASV, EPSV).
enum class DataMode { Port, Eprt, Pasv, Epsv };

inline bool is_passive(DataMode mode)
{
    return mode == DataMode::Pasv || mode == DataMode::Epsv;
}

inline std::string_view mode_name(DataMode mode)
{
    switch (mode) {
    case DataMode::Port: return "PORT";
    case DataMode::Eprt: return "EPRT";
    case DataMode::Pasv: return "PASV";
    case DataMode::Epsv: return "EPSV";
    }
    return "?";
}

// "port", "eprt", "pasv" or "epsv" (any case); false for anything else.
inline bool parse_mode(std::string_view text, DataMode* mode)
{
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "port")
        *mode = DataMode::Port;
    else if (lower == "eprt")
        *mode = DataMode::Eprt;
    else if (lower == "pasv")
        *mode = DataMode::Pasv;
    else if (lower == "epsv")
        *mode = DataMode::Epsv;
    else
        return false;
    return true;
}

// The PROXY protocol header a TCP balancer sends first on a connection it
// forwards (version 1 or 2) for a client at source:sourcePort that reached
// destination:destinationPort; IPv4 addresses and ports in host order.
inline std::string proxy_header(int version, std::uint32_t source, std::uint16_t sourcePort,
                                std::uint32_t destination, std::uint16_t destinationPort)
{
    auto dotted = [](std::uint32_t address) {
        return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
               std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
    };
    if (version == 1)
        return "PROXY TCP4 " + dotted(source) + " " + dotted(destination) + " " + std::to_string(sourcePort) + " " +
               std::to_string(destinationPort) + "\r\n";
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    for (std::uint32_t value : {source, destination})
        for (int shift = 24; shift >= 0; shift -= 8)
            header += static_cast<char>((value >> shift) & 0xFF);
    for (std::uint16_t port : {sourcePort, destinationPort}) {
        header += static_cast<char>(port >> 8);
        header += static_cast<char>(port & 0xFF);
    }
    return header;
}

inline std::string_view line_end(Dialect dialect)
{
    return dialect == Dialect::Classic ? std::string_view("\n\r") : std::string_view("\r\n");
}

struct Reply {
    int code = 0; // the three digits that open the reply
    std::string text; // every line of it, endings included
};

enum class Cut { Incomplete, Complete, Malformed };

// The code a line opens with, or -1 when it does not start with three digits.
inline int line_code(std::string_view line)
{
    if (line.size() < 3)
        return -1;
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// Cuts one whole reply from the front of pending into reply. A multi-line
// reply ("123-First line" ... "123 Last line") is complete only with its
// last line; the lines between may say anything. Malformed: the first line
// does not open with a code.
inline Cut cut_reply(std::string& pending, Dialect dialect, Reply* reply)
{
    const std::string_view end = line_end(dialect);
    std::size_t lineStart = 0;
    int code = -1;
    for (;;) {
        const std::size_t lineEnd = pending.find(end, lineStart);
        if (lineEnd == std::string::npos)
            return Cut::Incomplete;
        const std::string_view line(pending.data() + lineStart, lineEnd - lineStart);
        const std::size_t next = lineEnd + end.size();
        if (lineStart == 0) {
            code = line_code(line);
            if (code < 0)
                return Cut::Malformed;
            // A single line: "123 text", or the bare "123".
            if (dialect == Dialect::Classic || line.size() == 3 || line[3] != '-') {
                reply->code = code;
                reply->text = pending.substr(0, next);
                pending.erase(0, next);
                return Cut::Complete;
            }
        } else if (line_code(line) == code && (line.size() == 3 || line[3] == ' ')) {
            reply->code = code;
            reply->text = pending.substr(0, next);
            pending.erase(0, next);
            return Cut::Complete;
        }
        lineStart = next;
    }
}

// The argument of PORT for an IPv4 address (host order) and port.
inline std::string port_argument(std::uint32_t address, std::uint16_t port)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                  (address >> 8) & 0xffu, address & 0xffu, static_cast<unsigned>(port >> 8),
                  static_cast<unsigned>(port & 0xffu));
    return text;
}

// The argument of EPRT for an IPv4 address (host order) and port.
inline std::string eprt_argument(std::uint32_t address, std::uint16_t port)
{
    char text[64];
    std::snprintf(text, sizeof text, "|1|%u.%u.%u.%u|%u|", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                  (address >> 8) & 0xffu, address & 0xffu, static_cast<unsigned>(port));
    return text;
}

// The endpoint of a 227 reply: six numbers h1,h2,h3,h4,p1,p2 after the code,
// with or without the parentheses around them (the first digit after the
// code starts them). False when they are missing or out of range.
inline bool parse_pasv_reply(std::string_view text, std::uint32_t* address, std::uint16_t* port)
{
    if (line_code(text) != 227)
        return false;
    std::size_t at = 3;
    while (at < text.size() && (text[at] < '0' || text[at] > '9'))
        ++at;
    unsigned n[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9')
            return false;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value <= 255)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        if (value > 255)
            return false;
        n[i] = value;
        if (i < 5) {
            if (at >= text.size() || text[at] != ',')
                return false;
            ++at;
        }
    }
    *address = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
    *port = static_cast<std::uint16_t>((n[4] << 8) | n[5]);
    return *port != 0;
}

// The port of a 229 reply: "(<d><d><d>port<d>)" with any delimiter d (RFC 2428).
inline bool parse_epsv_reply(std::string_view text, std::uint16_t* port)
{
    if (line_code(text) != 229)
        return false;
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || open + 5 >= text.size())
        return false;
    const char d = text[open + 1];
    if (text[open + 2] != d || text[open + 3] != d)
        return false;
    std::size_t at = open + 4;
    unsigned value = 0;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value <= 65535)
        value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    if (at == digits || at >= text.size() || text[at] != d || value == 0 || value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace ftp_wire
