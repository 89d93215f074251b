// What the platform layer's own tests share on both sides: a temporary
// folder made and removed with std::filesystem, files written and read
// there, and names in UTF-8 as the core hands them to the layer.
#pragma once

#include "platform/socket.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pt {

namespace fs = std::filesystem;

// The path of UTF-8 text (the names of the protocol), on either side.
inline fs::path utf8_path(std::string_view text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path.
inline std::string utf8_text(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A folder of its own under the system's temporary folder, removed with
// everything in it at the end.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] fs::path operator/(std::string_view name) const { return path_ / utf8_path(name); }
    // The folder as UTF-8, for open_directory.
    [[nodiscard]] std::string text() const { return utf8_text(path_); }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes);
// The bytes of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const fs::path& path);

// Makes the next close of socket reset the connection (SO_LINGER 0), as a
// client that is killed does.
[[nodiscard]] bool reset_on_close(platform::SocketHandle socket);

// The 8.3 short name Windows gives the entry at path, in UTF-8; empty where
// it has none (and on Linux).
[[nodiscard]] std::string short_name_of(const fs::path& path);

// True when this Windows program runs under Wine, whose sockets differ from
// Windows' in what a test below says.
[[nodiscard]] bool under_wine();

// True where the platform layer is the Windows side.
constexpr bool ON_WINDOWS =
#ifdef _WIN32
    true;
#else
    false;
#endif

} // namespace pt
