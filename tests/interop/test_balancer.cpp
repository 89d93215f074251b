// Two servers on one storage behind HAProxy from Debian, as docs/service.md
// sets them up: HAProxy balances the control connections between them with
// the PROXY header (version 1 to one, version 2 to the other) and forwards
// each server's public range of passive ports, with the header too, to the
// server's own range (passive_port_offset). curl, connecting from
// 127.0.0.3, uploads through one server and downloads through the other in
// both passive modes; each server sees and logs 127.0.0.3, never HAProxy.
#include "ftp_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kt;

constexpr int RANGE = 10;
// Public passive port = own passive port + PUBLIC_SHIFT.
constexpr int PUBLIC_SHIFT = 100;
const std::string CLIENT = "127.0.0.3";

struct Instance {
    int own; // the first of its passive ports
    std::unique_ptr<Server> server;
};

std::string range(int first)
{
    return std::to_string(first) + "-" + std::to_string(first + RANGE - 1);
}

// The transfer log's lines of a server (its writer may lag a moment behind).
std::vector<std::string> transfer_lines(Server& server, std::size_t atLeast)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        lines.clear();
        const std::string text = exists(server.folder("xferlog")) ? read_file(server.folder("xferlog")) : "";
        for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(text.substr(from, end - from));
        if (lines.size() >= atLeast)
            break;
        std::this_thread::sleep_for(20ms);
    }
    return lines;
}

// HAProxy's settings: the control connections balanced between the two
// servers, each server's public passive range forwarded to its own, and a
// frontend that only tells when HAProxy listens.
std::string haproxy_config(int front, int ready, const std::vector<Instance>& instances)
{
    std::string config = "global\n    maxconn 256\n"
                         "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 30s\n"
                         "    timeout server 30s\n"
                         "frontend ready\n    bind 127.0.0.1:" + std::to_string(ready) +
                         "\n    tcp-request connection reject\n"
                         "frontend ftp\n    bind 127.0.0.1:" + std::to_string(front) +
                         "\n    default_backend servers\n"
                         "backend servers\n    balance roundrobin\n"
                         "    server a 127.0.0.1:" + std::to_string(instances[0].server->port()) + " send-proxy\n"
                         "    server b 127.0.0.1:" + std::to_string(instances[1].server->port()) + " send-proxy-v2\n";
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::string name = "passive_" + std::to_string(i);
        config += "frontend " + name + "\n    bind 127.0.0.1:" + range(instances[i].own + PUBLIC_SHIFT) +
                  "\n    default_backend " + name + "\nbackend " + name + "\n    server s 127.0.0.1:-" +
                  std::to_string(PUBLIC_SHIFT) + " send-proxy-v2\n";
    }
    return config;
}

TEST(Balancer, TwoServersOnOneStorageBehindHAProxy)
{
    TempDir storage;
    make_dir(storage / "shared");
    // Ranges apart, below the kernel's ephemeral ports (32768 up), which
    // the connections of other tests take: own ports, then public ones, for
    // each server.
    const int base = 20000 + free_port() % 10000;
    std::vector<Instance> instances;
    for (int i = 0; i < 2; ++i) {
        const int own = base + 2 * i * PUBLIC_SHIFT;
        Server::Options options;
        options.sharedRoot = storage / "shared";
        options.limits = TEST_LIMITS + "profile = \"standard\"\nproxy_protocol = true\ntrusted_proxies = \"127.0.0.1\"\n"
                                       "transfer_log = \"xferlog\"\npassive_ports = [" +
                         std::to_string(own) + ", " + std::to_string(own + RANGE - 1) +
                         "]\npassive_port_offset = " + std::to_string(PUBLIC_SHIFT) + "\n";
        instances.push_back({own, std::make_unique<Server>(options)});
        ASSERT_TRUE(instances.back().server->started()) << i;
    }

    TempDir dir;
    // HAProxy's own ports were free a moment ago: another process may take
    // one first, and HAProxy then ends at once. A few tries, each on new ones.
    int front = 0;
    std::unique_ptr<Process> haproxy;
    bool listening = false;
    std::string told;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        front = free_port();
        const int ready = free_port();
        write_file(dir / "haproxy.cfg", haproxy_config(front, ready, instances));
        haproxy = std::make_unique<Process>();
        ASSERT_TRUE(haproxy->start({"/usr/sbin/haproxy", "-db", "-f", dir / "haproxy.cfg"}));
        for (int i = 0; i < 100 && !listening && haproxy->running(); ++i) {
            Connection probe;
            listening = probe.connect(ready);
            if (!listening)
                std::this_thread::sleep_for(50ms);
        }
        for (const std::string& line : haproxy->err_lines())
            told += line + "\n";
    }
    ASSERT_TRUE(listening) << told;

    const std::string url = "ftp://bob:secret@127.0.0.1:" + std::to_string(front) + "/";
    auto curl = [&](std::vector<std::string> args) {
        Process run;
        args.insert(args.begin(), {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "30", "--interface",
                                   CLIENT});
        EXPECT_TRUE(run.start(args));
        const std::optional<int> code = run.wait_exit(40000ms);
        EXPECT_EQ(code, 0) << (run.err_lines().empty() ? "" : run.err_lines()[0]);
        return code == 0;
    };
    std::string payload;
    for (int i = 0; i < 300000; ++i)
        payload += static_cast<char>('a' + i % 23);
    write_file(dir / "up.bin", payload);
    // The first connection goes to one server, the next to the other.
    ASSERT_TRUE(curl({"--upload-file", dir / "up.bin", url + "up.bin"}));
    ASSERT_TRUE(curl({"--disable-epsv", "--output", dir / "down.bin", url + "up.bin"}));
    EXPECT_EQ(read_file(dir / "down.bin"), payload);
    // Two more, one each: a listing in EPSV and PASV.
    ASSERT_TRUE(curl({"--output", dir / "list-epsv", url}));
    ASSERT_TRUE(curl({"--disable-epsv", "--output", dir / "list-pasv", url}));
    EXPECT_NE(read_file(dir / "list-epsv").find("up.bin"), std::string::npos);
    EXPECT_NE(read_file(dir / "list-pasv").find("up.bin"), std::string::npos);

    // Each server had two of the four sessions, and saw the client itself.
    int uploads = 0;
    int downloads = 0;
    for (Instance& instance : instances) {
        Process& process = instance.server->process();
        int sessions = 0;
        for (const std::string& line : process.out_lines()) {
            sessions += line.rfind("Users Number = 1:", 0) == 0 ? 1 : 0;
            EXPECT_EQ(line.rfind("Refused ", 0), std::string::npos) << line;
            EXPECT_EQ(line.rfind("Data connection ", 0), std::string::npos) << line;
        }
        EXPECT_EQ(sessions, 2);
        for (const std::string& line : transfer_lines(*instance.server, 1)) {
            EXPECT_NE(line.find(" " + CLIENT + " 300000 "), std::string::npos) << line;
            uploads += line.find(" b _ i r bob ") != std::string::npos ? 1 : 0;
            downloads += line.find(" b _ o r bob ") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(downloads, 1);
    haproxy->signal(SIGTERM);
    EXPECT_TRUE(haproxy->wait_exit().has_value());
}

} // namespace
