// The program as a Windows service (service_control.h), and what the
// service tells the service control manager (service_notify.h): the state
// lines the server sends on Linux to systemd ("READY=1", "STOPPING=1")
// become the service's states here, RUNNING and STOP_PENDING. The manager
// calls the control handler on the dispatcher's thread; stop and "param
// change" are posted to the main thread as Ctrl+C and the reload are.
#include "platform/service_control.h"

#include "platform/service_notify.h"
#include "platform/win32/stop_signal_win32.h"
#include "platform/win32/text_win32.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace {

// How long the manager is told to wait for a start and for a stop.
constexpr DWORD START_WAIT_MS = 30000;
constexpr DWORD STOP_WAIT_MS = 15000;
// How long --uninstall-service waits for a running service to stop.
constexpr DWORD UNINSTALL_STOP_WAIT_MS = 30000;

std::wstring wide_of(std::string_view text)
{
    std::wstring wide;
    if (!win32::utf8_to_wide(text, &wide))
        wide.assign(text.begin(), text.end());
    return wide;
}

const std::wstring& service_name()
{
    static const std::wstring name = wide_of(SERVICE_NAME);
    return name;
}

// The system's text for a Win32 error code, on one line.
std::string error_text(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string out = length > 0 ? win32::wide_to_utf8(std::wstring_view(text, length)) : std::string();
    if (text != nullptr)
        (void)::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty())
        out = "error " + std::to_string(code);
    return out;
}

void set_error(std::string* error, const char* what, DWORD code)
{
    if (error != nullptr)
        *error = std::string(what) + ": " + error_text(code);
}

// A handle of the service control manager's, closed on leaving.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle()
    {
        if (handle_ != nullptr)
            (void)::CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    [[nodiscard]] SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// The running service's state, as the manager was last told it.
struct Service {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    int (*run)() = nullptr;
    int code = 0;
    std::atomic<bool> running{false};
};

Service& service()
{
    static auto* shared = new Service;
    return *shared;
}

void report(DWORD state, DWORD win32Exit = NO_ERROR, DWORD serviceExit = 0)
{
    Service& s = service();
    std::lock_guard lock(s.mutex);
    if (s.handle == nullptr)
        return;
    // Once stopped, or stopping, the service goes no way back.
    if (s.status.dwCurrentState == SERVICE_STOPPED ||
        (s.status.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOPPED))
        return;
    s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.status.dwCurrentState = state;
    s.status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
    s.status.dwWin32ExitCode = win32Exit;
    s.status.dwServiceSpecificExitCode = serviceExit;
    s.status.dwWaitHint = state == SERVICE_START_PENDING ? START_WAIT_MS
                          : state == SERVICE_STOP_PENDING ? STOP_WAIT_MS
                                                          : 0;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++s.status.dwCheckPoint;
    else
        s.status.dwCheckPoint = 0;
    (void)::SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        win32::stop_request();
        return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
        win32::reload_request();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*)
{
    Service& s = service();
    {
        std::lock_guard lock(s.mutex);
        s.handle = ::RegisterServiceCtrlHandlerExW(service_name().c_str(), on_control, nullptr);
        if (s.handle == nullptr)
            return;
    }
    report(SERVICE_START_PENDING);
    s.running = true;
    // The program's whole life as the service, on this thread: it becomes
    // the main thread.
    s.code = s.run();
    report(SERVICE_STOPPED, s.code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
           static_cast<DWORD>(s.code));
}

// The full path of this program.
std::wstring program_path()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size())
            return std::wstring(path.data(), length);
        path.resize(path.size() * 2);
    }
}

// A path made absolute from the working directory.
std::wstring absolute_of(const std::wstring& path)
{
    const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return path;
    std::wstring out(length, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), length, out.data(), nullptr);
    out.resize(written);
    return out;
}

} // namespace

bool service_register(const std::string& settingsPath, std::string* error)
{
    const std::wstring program = program_path();
    std::wstring settings;
    if (!win32::utf8_to_wide(settingsPath, &settings) || settings.empty() ||
        settings.find(L'"') != std::wstring::npos) {
        if (error != nullptr)
            *error = "the settings file's name cannot be given to the service";
        return false;
    }
    settings = absolute_of(settings);
    const std::wstring commandLine = L"\"" + program + L"\" --service --config \"" + settings + L"\"";
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        set_error(error, "the service control manager cannot be opened", ::GetLastError());
        return false;
    }
    const std::wstring display = wide_of(SERVICE_DISPLAY_NAME);
    ServiceHandle created(::CreateServiceW(manager.get(), service_name().c_str(), display.c_str(),
                                           SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr,
                                           nullptr, nullptr, nullptr, nullptr));
    if (!created) {
        set_error(error, "the service cannot be registered", ::GetLastError());
        return false;
    }
    std::wstring about = L"The FTP server, with its settings in " + settings + L".";
    SERVICE_DESCRIPTIONW description{about.data()};
    (void)::ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION, &description);
    return true;
}

bool service_unregister(std::string* error)
{
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        set_error(error, "the service control manager cannot be opened", ::GetLastError());
        return false;
    }
    ServiceHandle registered(
        ::OpenServiceW(manager.get(), service_name().c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!registered) {
        set_error(error, "the service cannot be opened", ::GetLastError());
        return false;
    }
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(registered.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        (void)::ControlService(registered.get(), SERVICE_CONTROL_STOP, &status);
        const ULONGLONG until = ::GetTickCount64() + UNINSTALL_STOP_WAIT_MS;
        while (::QueryServiceStatus(registered.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
               ::GetTickCount64() < until)
            ::Sleep(100);
        if (status.dwCurrentState != SERVICE_STOPPED) {
            if (error != nullptr)
                *error = "the service did not stop within 30 seconds";
            return false;
        }
    }
    if (!::DeleteService(registered.get())) {
        set_error(error, "the service cannot be removed", ::GetLastError());
        return false;
    }
    return true;
}

int service_dispatch(int (*run)(), std::string* error)
{
    Service& s = service();
    s.run = run;
    std::wstring name = service_name();
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        set_error(error, "not started by the service control manager", ::GetLastError());
        return -1;
    }
    return s.code;
}

bool service_running_as_service()
{
    return service().running;
}

void service_event_log_error(std::string_view text)
{
    HANDLE source = ::RegisterEventSourceW(nullptr, service_name().c_str());
    if (source == nullptr)
        return;
    const std::wstring wide = wide_of(text);
    LPCWSTR strings[1] = {wide.c_str()};
    (void)::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    (void)::DeregisterEventSource(source);
}

bool standard_streams_to_file(const std::string& path, std::string* error)
{
    std::wstring wide;
    if (!win32::utf8_to_wide(path, &wide)) {
        if (error != nullptr)
            *error = "the name is not UTF-8";
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, FALSE};
    HANDLE file = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        set_error(error, "cannot be opened", ::GetLastError());
        return false;
    }
    // The C runtime's streams and the Win32 handles alike: both are written.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        (void)::CloseHandle(file);
        if (error != nullptr)
            *error = "cannot be opened";
        return false;
    }
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    (void)::_dup2(fd, 1);
    (void)::_dup2(fd, 2);
    (void)::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    (void)::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
    (void)::_close(fd);
    return true;
}

bool service_notify(std::string_view state)
{
    if (!service().running)
        return false;
    if (state.rfind("READY=1", 0) == 0)
        report(SERVICE_RUNNING);
    else if (state.rfind("STOPPING=1", 0) == 0)
        report(SERVICE_STOP_PENDING);
    return true;
}

} // namespace platform
