// kavlune-ftpd.exe as a Windows service, through the service control
// manager as an administrator would use it: --install-service with real
// settings, the service started, sessions from a loopback client, the
// account list reloaded on "param change", the stop, --uninstall-service;
// and a service that cannot start, which stops with the program's exit
// code and says why in its log. Under Wine the manager is Wine's own
// (services.exe), which keeps a service running only while another program
// of the prefix runs: this test program is that one.
#include "windows_fixture.h"

#include "session/replies.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using namespace wt;

// Every lookup below opens the service by this name, so it must equal the one that
// --install-service registers.
constexpr const wchar_t* SERVICE = L"KavluneFtpServer";

std::wstring program_path()
{
    wchar_t self[MAX_PATH] = {};
    (void)::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The test program sits one folder below the server: C:\b\tests\t.exe gives C:\b\tests, then
    // C:\b, and so C:\b\kavlune-ftpd.exe.
    return (pt::fs::path(self).parent_path().parent_path() / L"kavlune-ftpd.exe").wstring();
}

// Runs kavlune-ftpd.exe with arguments, its output to a file; its exit code
// (-1 when it does not end in time) and what it wrote.
int run_program(const std::wstring& arguments, const pt::fs::path& folder, std::string* output)
{
    const pt::fs::path outFile = folder / "output.txt";
    // The TRUE makes the file handle inheritable; without it the child could not write to the
    // handle named in its startup data.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    // CreateProcessW may write into the command line, so it has to be a modifiable string. With no
    // separate application name given, the quotes keep a program path with spaces in one piece.
    std::wstring line = L"\"" + program_path() + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    // The fifth argument lets the child inherit handles, and the test's folder becomes its working
    // directory. The child has its own copy of the output handle, so the parent's is closed right
    // after.
    const BOOL made = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                       folder.c_str(), &startup, &process);
    (void)::CloseHandle(out);
    if (!made)
        return -1;
    // This value stays when the wait runs out: the 99 given to TerminateProcess is not read back,
    // so the caller sees -1.
    DWORD code = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        (void)::GetExitCodeProcess(process.hProcess, &code);
    else
        (void)::TerminateProcess(process.hProcess, 99);
    (void)::CloseHandle(process.hProcess);
    (void)::CloseHandle(process.hThread);
    if (output != nullptr)
        *output = pt::read_file(outFile);
    return static_cast<int>(code);
}

// The service's state, or 0 when it is not registered.
DWORD service_state()
{
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return 0;
    SC_HANDLE service = ::OpenServiceW(manager, SERVICE, SERVICE_QUERY_STATUS);
    // The manager's states start at 1 (SERVICE_STOPPED), which leaves 0 free to mean that there is
    // no service. A manager that cannot be opened gives 0 as well.
    DWORD state = 0;
    SERVICE_STATUS status{};
    if (service != nullptr && ::QueryServiceStatus(service, &status))
        state = status.dwCurrentState;
    if (service != nullptr)
        (void)::CloseServiceHandle(service);
    (void)::CloseServiceHandle(manager);
    return state;
}

// The whole status, for the accepted controls and exit codes. It stays all zero when the service
// cannot be opened, and a zero exit code equals NO_ERROR, so the tests check the state before they
// read a code from here.
SERVICE_STATUS service_status()
{
    SERVICE_STATUS status{};
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? ::OpenServiceW(manager, SERVICE, SERVICE_QUERY_STATUS) : nullptr;
    if (service != nullptr)
        (void)::QueryServiceStatus(service, &status);
    if (service != nullptr)
        (void)::CloseServiceHandle(service);
    if (manager != nullptr)
        (void)::CloseServiceHandle(manager);
    return status;
}

// Sends a control (or, with 0, the start) to the service; true when the
// manager took it.
bool service_command(DWORD control)
{
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return false;
    // One handle serves the start and both controls the tests send; SERVICE_PAUSE_CONTINUE is the
    // right that "param change" requires.
    SC_HANDLE service = ::OpenServiceW(manager, SERVICE, SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                                             SERVICE_QUERY_STATUS);
    bool done = false;
    if (service != nullptr) {
        SERVICE_STATUS status{};
        // No control has the code 0 (SERVICE_CONTROL_STOP is 1), so 0 can stand for the start.
        // Success means only that the request was accepted, so callers then wait for the state or
        // the log line they need.
        done = control == 0 ? ::StartServiceW(service, 0, nullptr) != 0
                            : ::ControlService(service, control, &status) != 0;
        (void)::CloseServiceHandle(service);
    }
    (void)::CloseServiceHandle(manager);
    return done;
}

// One account as a TOML table. Keys after a table header belong to that table, so this text must
// follow the top-level settings, never precede them.
std::string account(const std::string& name, const std::string& password)
{
    return "\n[[account]]\nname = \"" + name + "\"\npassword_hash = \"" + hash_of(password) + "\"\n";
}

// Gives each test its own folder, port and top-level settings. A test adds its accounts with
// write_settings, installs with config_argument, and reads what the service reported through log.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(service_state(), 0u) << "a service of that name is registered already";
        port = free_port();
        pt::fs::create_directories(folder / "root");
        // Only top-level keys go here, because write_settings appends the account tables. The root
        // is written with "/" since a backslash starts an escape in a quoted TOML string. The
        // relative log name is expected to end up beside the settings file, where log() reads it.
        settings = "port = " + std::to_string(port) + "\nlisten_address = \"127.0.0.1\"\nroot = \"" +
                   generic_text(folder / "root") + "\"\nservice_log = \"service.log\"\n";
    }
    void TearDown() override
    {
        // A test that ran to its own uninstall leaves 0 here; one that stopped early, or never
        // uninstalls, has its service removed so that the next SetUp finds the name free.
        if (service_state() != 0) {
            std::string output;
            EXPECT_EQ(run_program(L"--uninstall-service", folder.path(), &output), 0) << output;
        }
    }
    // Replaces the whole file at the path the service was installed with, so a later call also
    // drops the earlier accounts.
    void write_settings(const std::string& accounts) { pt::write_file(folder / "settings.toml", settings + accounts); }
    std::wstring config_argument() const { return L"--config \"" + (folder / "settings.toml").wstring() + L"\""; }
    std::string log() const { return pt::read_file(folder / "service.log"); }

    pt::Folder folder;
    int port = 0;
    std::string settings;
};

TEST_F(Service, IsInstalledStartedReloadedStoppedAndRemoved)
{
    write_settings(account("bob", "secret"));
    std::string output;
    ASSERT_EQ(run_program(L"--install-service " + config_argument(), folder.path(), &output), 0) << output;
    EXPECT_NE(output.find("KavluneFtpServer is registered"), std::string::npos) << output;
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_NE(run_program(L"--install-service " + config_argument(), folder.path(), &output), 0)
        << "registered twice";

    ASSERT_TRUE(service_command(0)) << ::GetLastError();
    ASSERT_TRUE(wait_until([] { return service_state() == SERVICE_RUNNING; })) << service_state() << log();
    // The manager refuses a control the service does not accept, so the reload and the stop
    // further down depend on these two flags.
    const SERVICE_STATUS running = service_status();
    EXPECT_NE(running.dwControlsAccepted & SERVICE_ACCEPT_STOP, 0u);
    EXPECT_NE(running.dwControlsAccepted & SERVICE_ACCEPT_PARAMCHANGE, 0u);
    {
        Client client;
        ASSERT_TRUE(client.connect(port));
        EXPECT_EQ(client.reply(), std::string(REPLY_BANNER));
        EXPECT_TRUE(client.login());
        EXPECT_EQ(client.command("QUIT"), "221 Good bye.\n\r");
    }
    EXPECT_TRUE(wait_until([&] { return log().find("Server Started at Time:") != std::string::npos; })) << log();

    // "Param change" puts the settings file's accounts in place, as SIGHUP does on Linux.
    write_settings(account("carol", "other"));
    // The new file has to be in place before the control is sent. The wait for the log line then
    // keeps carol from logging in against the old list.
    ASSERT_TRUE(service_command(SERVICE_CONTROL_PARAMCHANGE)) << ::GetLastError();
    EXPECT_TRUE(wait_until([&] { return log().find("Accounts Reloaded at Time:") != std::string::npos; })) << log();
    {
        Client client;
        ASSERT_TRUE(client.connect(port));
        EXPECT_EQ(client.reply(), std::string(REPLY_BANNER));
        EXPECT_EQ(client.command("USER carol").rfind("331 ", 0), 0u);
        EXPECT_EQ(client.command("PASS other").rfind("230 ", 0), 0u) << "the reloaded account logs in";
    }

    ASSERT_TRUE(service_command(SERVICE_CONTROL_STOP)) << ::GetLastError();
    // The stop is only requested above; the exit code and the closed port mean something once the
    // state is SERVICE_STOPPED.
    ASSERT_TRUE(wait_until([] { return service_state() == SERVICE_STOPPED; })) << service_state();
    EXPECT_EQ(service_status().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    Client late;
    EXPECT_FALSE(late.connect(port)) << "nothing listens once the service has stopped";

    ASSERT_EQ(run_program(L"--uninstall-service", folder.path(), &output), 0) << output;
    EXPECT_EQ(service_state(), 0u);
    EXPECT_NE(run_program(L"--uninstall-service", folder.path(), &output), 0) << "removed twice";
}

// A port another program holds: the service stops again with the program's
// exit code as its own, and its log says why.
TEST_F(Service, ThatCannotListenStopsWithTheProgramsCodeAndItsLogSaysWhy)
{
    // Binding to port 0 lets the system choose a port, which is read back into the settings below.
    // The holder stays in scope to the end of the test, so the port is taken throughout the
    // service's attempt.
    platform::Socket holder = platform::socket_create_tcp();
    ASSERT_TRUE(platform::socket_bind(holder.get(), *platform::Endpoint::parse("127.0.0.1", 0)));
    ASSERT_TRUE(platform::socket_listen(holder.get(), 1));
    settings = "port = " + std::to_string(platform::socket_local_port(holder.get())) +
               "\nlisten_address = \"127.0.0.1\"\nroot = \"" + generic_text(folder / "root") +
               "\"\nservice_log = \"service.log\"\n";
    write_settings(account("bob", "secret"));
    std::string output;
    ASSERT_EQ(run_program(L"--install-service " + config_argument(), folder.path(), &output), 0) << output;
    ASSERT_TRUE(service_command(0)) << ::GetLastError();
    // A started service is first reported as start pending, so SERVICE_STOPPED here means that it
    // ran and ended, not that it has yet to begin.
    ASSERT_TRUE(wait_until([] { return service_state() == SERVICE_STOPPED; })) << service_state();
    const SERVICE_STATUS stopped = service_status();
    // This code tells the manager's clients to look in dwServiceSpecificExitCode for the service's
    // own value.
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_NE(stopped.dwServiceSpecificExitCode, 0u);
    EXPECT_NE(log().find("Address already in use"), std::string::npos) << log();
}

// Needs no fixture, as nothing should get registered: the port is text, so the install must end
// with 2 before it reaches the manager.
TEST(ServiceCommandLine, InstallRefusesSettingsThatDoNotLoad)
{
    pt::Folder folder;
    pt::write_file(folder / "settings.toml", "port = \"not a number\"\n");
    std::string output;
    EXPECT_EQ(run_program(L"--install-service --config \"" + (folder / "settings.toml").wstring() + L"\"",
                          folder.path(), &output),
              2)
        << output;
    EXPECT_EQ(service_state(), 0u) << "nothing is registered";
    EXPECT_EQ(run_program(L"--service --config \"" + (folder / "settings.toml").wstring() + L"\"", folder.path(),
                          &output),
              2)
        << "started from a prompt, not by the manager";
    // Both runs end with 2, so the text tells the causes apart. Each run recreates the output
    // file, so this holds the second run's words only.
    EXPECT_NE(output.find("--service: not started by the service control manager"), std::string::npos) << output;
}

} // namespace
