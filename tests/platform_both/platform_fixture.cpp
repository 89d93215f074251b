#include "platform_fixture.h"

#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pt {

Folder::Folder()
{
    static std::atomic<unsigned> made{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() /
                                   ("kavlune-platform-" + std::to_string(stamp) + "-" + std::to_string(made++));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

Folder::~Folder()
{
    std::error_code error;
    fs::remove_all(path_, error);
}

void write_file(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string short_name_of(const fs::path& path)
{
#ifdef _WIN32
    wchar_t shortPath[1024];
    const DWORD length = ::GetShortPathNameW(path.c_str(), shortPath, 1024);
    if (length == 0 || length >= 1024)
        return std::string();
    return utf8_text(fs::path(shortPath).filename());
#else
    (void)path;
    return std::string();
#endif
}

bool under_wine()
{
#ifdef _WIN32
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// The system's own call: the platform layer has no reset, as the server
// never resets a connection.
bool reset_on_close(platform::SocketHandle socket)
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
#ifdef _WIN32
    return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
                        sizeof option) == 0;
#else
    return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
#endif
}

} // namespace pt
