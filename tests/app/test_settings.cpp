// The settings file and the command line, through the real binary.
#include "ftp_test_support.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace {

using namespace kt;

struct BadSettings {
    const char* name;
    // The file's text; "<root>" stands for an existing directory, "<file>" for an existing file,
    // "<hash>" for a valid hash, "<cert>" and "<key>" for a certificate chain and its key,
    // "<other-key>" for another key and "<locked-key>" for the key with a passphrase.
    std::string text;
    // What the error line must name.
    std::string key;
    std::string problem;
    friend void PrintTo(const BadSettings& c, std::ostream* os) { *os << c.name; }
};

// A valid Argon2id hash made at the least cost libsodium allows.
std::string cheap_hash()
{
    static const std::string made = [] {
        char hash[crypto_pwhash_STRBYTES];
        if (sodium_init() < 0 ||
            crypto_pwhash_str_alg(hash, "pw", 2, crypto_pwhash_argon2id_OPSLIMIT_MIN,
                                  crypto_pwhash_argon2id_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13) != 0)
            std::abort();
        return std::string(hash);
    }();
    return made;
}

std::string fill(std::string text, const TempDir& dir, const std::string& hash)
{
    TestCredentials made;
    TestCredentials other;
    if (text.find("<cert>") != std::string::npos || text.find("key>") != std::string::npos) {
        made = make_test_credentials(dir.path());
        other = make_test_credentials(dir.path(), "other");
    }
    const std::pair<std::string, std::string> marks[] = {
        {"<root>", dir / "root"}, {"<file>", dir / "plain.txt"}, {"<hash>", hash}, {"<cheap>", cheap_hash()},
        {"<cert>", made.chain}, {"<key>", made.key}, {"<other-key>", other.key}, {"<locked-key>", made.encryptedKey}};
    for (const auto& [mark, value] : marks) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    }
    return text;
}

class SettingsErrors : public ::testing::TestWithParam<BadSettings> {};

TEST_P(SettingsErrors, OneClearLineAndExitCodeTwo)
{
    static const std::string hash = password_hash("pw");
    const BadSettings& c = GetParam();
    TempDir dir;
    make_dir(dir / "root");
    write_file(dir / "plain.txt", "x");
    // root/link leads to elsewhere/sub, whose parent holds a folder "target".
    make_dir(dir / "elsewhere");
    make_dir(dir / "elsewhere/sub");
    make_dir(dir / "elsewhere/target");
    ASSERT_EQ(::symlink((dir / "elsewhere/sub").c_str(), (dir / "root/link").c_str()), 0);
    const std::string path = dir / "settings.toml";
    write_file(path, fill(c.text, dir, hash));
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", path}));
    auto code = server.wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    auto errors = server.err_lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.key), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.problem), std::string::npos) << errors[0];
    EXPECT_TRUE(server.out_lines().empty()) << "nothing may start";
}

TEST_P(SettingsErrors, CheckConfigGivesTheSameLine)
{
    static const std::string hash = password_hash("pw");
    const BadSettings& c = GetParam();
    TempDir dir;
    make_dir(dir / "root");
    write_file(dir / "plain.txt", "x");
    const std::string path = dir / "settings.toml";
    write_file(path, fill(c.text, dir, hash));
    Process started;
    ASSERT_TRUE(started.start({server_binary(), "--headless", "--config", path}));
    ASSERT_EQ(started.wait_exit(), 2);
    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--check-config", "--config", path}));
    EXPECT_EQ(checked.wait_exit(), 2);
    EXPECT_EQ(checked.err_lines(), started.err_lines());
    EXPECT_TRUE(checked.out_lines().empty());
}

const std::string ACCOUNT = "[[account]]\nname = \"bob\"\npassword_hash = \"<hash>\"\n";
const std::string ACCOUNT_TWO = "[[account]]\nname = \"eve\"\npassword_hash = \"<hash>\"\n";
const std::string STANDARD = "root = \"<root>\"\nprofile = \"standard\"\n";
const std::string TLS_ON = "tls = \"optional\"\n";
const std::string TLS_FILES = TLS_ON + "tls_certificate = \"<cert>\"\ntls_key = \"<key>\"\n";
const std::string STANDARD_ROOT = "profile = \"standard\"\nroot = \"<root>\"\n";
const std::string ANONYMOUS = "[anonymous]\nroot = \"<root>\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsErrors,
    ::testing::Values(
        BadSettings{"SyntaxError", "root = \"<root>\"\nport = = 3\n", "line 2", ""},
        BadSettings{"UnknownKey", "root = \"<root>\"\nprot = 21\n", "prot", "unknown key"},
        BadSettings{"PortNotInteger", "root = \"<root>\"\nport = \"21\"\n", "port", "an integer"},
        BadSettings{"PortZero", "root = \"<root>\"\nport = 0\n", "port", "1 to 65535"},
        BadSettings{"PortTooLarge", "root = \"<root>\"\nport = 65536\n", "port", "1 to 65535"},
        BadSettings{"ListenAddressName", "root = \"<root>\"\nlisten_address = \"localhost\"\n", "listen_address",
                    "not an IPv4 address"},
        // IPv6 addresses are listen addresses now ("::1", "::"); a malformed one is still refused.
        BadSettings{"ListenAddressV6", "root = \"<root>\"\nlisten_address = \"fe80::1::2\"\n", "listen_address",
                    "not an IPv4 address or an IPv6 address"},
        BadSettings{"ListenAddressListWithName",
                    "root = \"<root>\"\nlisten_address = [\"127.0.0.1\", \"localhost\"]\n", "listen_address",
                    "\"localhost\" is not an IPv4 address or an IPv6 address"},
        BadSettings{"ListenAddressEmptyList", "root = \"<root>\"\nlisten_address = []\n", "listen_address",
                    "at least one address"},
        BadSettings{"ListenAddressNotText", "root = \"<root>\"\nlisten_address = 127\n", "listen_address",
                    "a string or a list of strings"},
        BadSettings{"ListenAddressListOfNumbers", "root = \"<root>\"\nlisten_address = [\"::1\", 1]\n",
                    "listen_address", "must be a string, not an integer"},
        BadSettings{"ListenAddressTwice", "root = \"<root>\"\nlisten_address = [\"::1\", \"0:0::1\"]\n",
                    "listen_address", "\"::1\" is given twice"},
        BadSettings{"ListenAddressTooMany",
                    "root = \"<root>\"\nlisten_address = [\"127.0.0.1\", \"127.0.0.2\", \"127.0.0.3\", \"127.0.0.4\", "
                    "\"127.0.0.5\", \"127.0.0.6\", \"127.0.0.7\", \"127.0.0.8\", \"127.0.0.9\"]\n",
                    "listen_address", "at most 8 addresses"},
        BadSettings{"MaxClientsZero", "root = \"<root>\"\nmax_clients = 0\n", "max_clients", "from 1 to 1000, not 0"},
        BadSettings{"MaxClientsOverCapacity", "root = \"<root>\"\nmax_clients = 1001\n", "max_clients",
                    "from 1 to 1000, not 1001"},
        BadSettings{"MaxClientsText", "root = \"<root>\"\nmax_clients = \"5\"\n", "max_clients", "a whole number"},
        BadSettings{"PassivePortsOne", "root = \"<root>\"\npassive_ports = [50000]\n", "passive_ports",
                    "[lowest, highest]"},
        BadSettings{"PassivePortsText", "root = \"<root>\"\npassive_ports = \"50000-50010\"\n", "passive_ports",
                    "[lowest, highest]"},
        BadSettings{"PassivePortsNotWhole", "root = \"<root>\"\npassive_ports = [50000, 50010.5]\n",
                    "passive_ports", "[lowest, highest]"},
        BadSettings{"PassivePortsPrivileged", "root = \"<root>\"\npassive_ports = [1023, 2000]\n", "passive_ports",
                    "from 1024 to 65535, not 1023"},
        BadSettings{"PassivePortsTooHigh", "root = \"<root>\"\npassive_ports = [50000, 65536]\n", "passive_ports",
                    "from 1024 to 65535, not 65536"},
        BadSettings{"PassivePortsReversed", "root = \"<root>\"\npassive_ports = [50010, 50000]\n", "passive_ports",
                    "the lowest port 50010 is above the highest 50000"},
        BadSettings{"PassiveAddressV6", "root = \"<root>\"\npassive_address = \"::1\"\n", "passive_address",
                    "\"::1\" is not an IPv4 address"},
        BadSettings{"PassiveAddressName", "root = \"<root>\"\npassive_address = \"ftp.example\"\n",
                    "passive_address", "not an IPv4 address"},
        BadSettings{"PassiveAddressAny", "root = \"<root>\"\npassive_address = \"0.0.0.0\"\n", "passive_address",
                    "not 0.0.0.0"},
        BadSettings{"AllowNotAnAddress", "root = \"<root>\"\nallow = [\"192.0.2.0/24\", \"intranet\"]\n", "allow",
                    "\"intranet\" is not an IPv4 or IPv6 address"},
        BadSettings{"AllowHostBits", "root = \"<root>\"\nallow = \"192.0.2.1/24\"\n", "allow",
                    "has bits set beyond its /24 (the network is 192.0.2.0/24)"},
        BadSettings{"AllowEmpty", "root = \"<root>\"\nallow = []\n", "allow",
                    "must name at least one address or network"},
        BadSettings{"DenyPrefixTooLong", "root = \"<root>\"\ndeny = \"2001:db8::/129\"\n", "deny",
                    "a whole number from 0 to 128"},
        BadSettings{"DenyMappedTooWide", "root = \"<root>\"\ndeny = \"::ffff:10.0.0.0/64\"\n", "deny",
                    "a prefix of at least 96"},
        BadSettings{"DenyNotText", "root = \"<root>\"\ndeny = [\"192.0.2.7\", 7]\n", "deny",
                    "must be a string, not an integer"},
        BadSettings{"DenyTable", "root = \"<root>\"\ndeny = 7\n", "deny", "a string or a list of strings"},
        BadSettings{"PerAddressNegative", "root = \"<root>\"\nmax_clients_per_address = -1\n",
                    "max_clients_per_address", "must be from 0 (no limit of its own) to 1000, not -1"},
        BadSettings{"PerAddressOverCapacity", "root = \"<root>\"\nmax_clients_per_address = 1001\n",
                    "max_clients_per_address", "not 1001"},
        BadSettings{"PerAddressText", "root = \"<root>\"\nmax_clients_per_address = \"5\"\n",
                    "max_clients_per_address", "a whole number"},
        BadSettings{"ProxyProtocolText", "root = \"<root>\"\nprofile = \"standard\"\nproxy_protocol = \"yes\"\n",
                    "proxy_protocol", "must be a boolean, not a string"},
        BadSettings{"ProxyProtocolWithoutProxies", "root = \"<root>\"\nprofile = \"standard\"\nproxy_protocol = true\n",
                    "proxy_protocol", "needs trusted_proxies"},
        BadSettings{"ProxyProtocolClassic", "root = \"<root>\"\nproxy_protocol = true\ntrusted_proxies = \"10.0.0.5\"\n",
                    "proxy_protocol", "is a setting of the standard dialect (set profile = \"standard\")"},
        BadSettings{"TrustedProxiesAlone", "root = \"<root>\"\nprofile = \"standard\"\ntrusted_proxies = \"10.0.0.5\"\n",
                    "trusted_proxies", "has no effect without proxy_protocol = true"},
        BadSettings{"TrustedProxiesName",
                    "root = \"<root>\"\nprofile = \"standard\"\nproxy_protocol = true\ntrusted_proxies = \"lb1\"\n",
                    "trusted_proxies", "\"lb1\" is not an IPv4 or IPv6 address"},
        BadSettings{"OffsetWithoutRange", "root = \"<root>\"\nprofile = \"standard\"\npassive_port_offset = 100\n",
                    "passive_port_offset", "needs passive_ports"},
        BadSettings{"OffsetBeyondTheTop",
                    "root = \"<root>\"\nprofile = \"standard\"\npassive_ports = [65000, 65100]\npassive_port_offset = 500\n",
                    "passive_port_offset", "moves passive_ports to [65500, 65600], outside 1024 to 65535"},
        BadSettings{"OffsetBelowTheBottom",
                    "root = \"<root>\"\nprofile = \"standard\"\npassive_ports = [2000, 2100]\npassive_port_offset = -1000\n",
                    "passive_port_offset", "moves passive_ports to [1000, 1100], outside 1024 to 65535"},
        BadSettings{"OffsetClassic", "root = \"<root>\"\npassive_ports = [50000, 50100]\npassive_port_offset = 10\n",
                    "passive_port_offset", "is a setting of the standard dialect"},
        BadSettings{"OffsetNotWhole", "root = \"<root>\"\npassive_port_offset = 1.5\n", "passive_port_offset",
                    "a whole number"},
        BadSettings{"OffsetHuge", "root = \"<root>\"\npassive_port_offset = 70000\n", "passive_port_offset",
                    "must be from -65535 to 65535, not 70000"},
        BadSettings{"StatusWithoutPort", "root = \"<root>\"\nstatus_listen = \"127.0.0.1\"\n", "status_listen",
                    "\"127.0.0.1\" is not ADDRESS:PORT"},
        BadSettings{"StatusPortZero", "root = \"<root>\"\nstatus_listen = \"127.0.0.1:0\"\n", "status_listen",
                    "a port from 1 to 65535"},
        BadSettings{"StatusPortTooLarge", "root = \"<root>\"\nstatus_listen = \"127.0.0.1:65536\"\n",
                    "status_listen", "is not ADDRESS:PORT"},
        BadSettings{"StatusV6WithoutBrackets", "root = \"<root>\"\nstatus_listen = \"::1:9121\"\n", "status_listen",
                    "an IPv6 one in brackets"},
        BadSettings{"StatusName", "root = \"<root>\"\nstatus_listen = \"localhost:9121\"\n", "status_listen",
                    "is not ADDRESS:PORT"},
        BadSettings{"StatusNumber", "root = \"<root>\"\nstatus_listen = 9121\n", "status_listen",
                    "must be a string, not an integer"},
        BadSettings{"SendMethodUnknown", "root = \"<root>\"\nsend_method = \"splice\"\n", "send_method",
                    "must be \"auto\", \"sendfile\" or \"copy\", not \"splice\""},
        BadSettings{"SendMethodCase", "root = \"<root>\"\nsend_method = \"Copy\"\n", "send_method",
                    "not \"Copy\""},
        BadSettings{"SendMethodNotText", "root = \"<root>\"\nsend_method = 1\n", "send_method",
                    "must be a string, not an integer"},
        BadSettings{"NoRoot", "port = 2121\n", "root", "required"},
        BadSettings{"RootMissing", "root = \"<root>/nowhere\"\n", "root", "does not exist"},
        BadSettings{"RootIsAFile", "root = \"<file>\"\n", "root", "not a directory"},
        // The server takes ".." off the text; the check must not follow the link instead.
        BadSettings{"RootParentOfALink", "root = \"<root>/link/../target\"\n", "root", "root/target does not exist"},
        BadSettings{"RootNotString", "root = 3\n", "root", "a string"},
        BadSettings{"AccountNotTable", "root = \"<root>\"\naccount = \"bob\"\n", "account", "[[account]]"},
        BadSettings{"AccountWithoutName", "root = \"<root>\"\n[[account]]\npassword_hash = \"<hash>\"\n",
                    "account[1]", "no name"},
        BadSettings{"AccountWithoutHash", "root = \"<root>\"\n[[account]]\nname = \"bob\"\n", "account[1]",
                    "no password_hash"},
        BadSettings{"EmptyName", "root = \"<root>\"\n[[account]]\nname = \"\"\npassword_hash = \"<hash>\"\n",
                    "account[1].name", "empty"},
        BadSettings{"NameOverTwenty",
                    "root = \"<root>\"\n[[account]]\nname = \"abcdefghijklmnopqrstu\"\npassword_hash = \"<hash>\"\n",
                    "account[1].name", "longer than 20"},
        BadSettings{"DuplicateName", "root = \"<root>\"\n" + ACCOUNT + ACCOUNT, "account[2].name", "twice"},
        BadSettings{"PlainPassword", "root = \"<root>\"\n[[account]]\nname = \"bob\"\npassword_hash = \"secret\"\n",
                    "account[1].password_hash", "not an Argon2id hash"},
        BadSettings{"OtherHashKind",
                    "root = \"<root>\"\n[[account]]\nname = \"bob\"\npassword_hash = \"$argon2i$v=19$m=32,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA\"\n",
                    "account[1].password_hash", "not an Argon2id hash"},
        BadSettings{"LimitNegative", "root = \"<root>\"\nidle_timeout = -1\n", "idle_timeout", "from 0 (off)"},
        BadSettings{"LimitNotWhole", "root = \"<root>\"\nlogin_timeout = 1.5\n", "login_timeout", "a whole number"},
        BadSettings{"LimitText", "root = \"<root>\"\ndata_timeout = \"60\"\n", "data_timeout", "a whole number"},
        BadSettings{"LimitHuge", "root = \"<root>\"\nlogin_failure_delay = 99999999999\n", "login_failure_delay",
                    "from 0 (off)"},
        BadSettings{"FailuresBool", "root = \"<root>\"\nmax_login_failures = true\n", "max_login_failures",
                    "a whole number"},
        BadSettings{"FailuresPerAddressNegative", "root = \"<root>\"\nmax_login_failures_per_address = -1\n",
                    "max_login_failures_per_address", "must be from 0 (off) to 31536000, not -1"},
        BadSettings{"FailuresPerAddressText", "root = \"<root>\"\nmax_login_failures_per_address = \"10\"\n",
                    "max_login_failures_per_address", "must be a whole number, not a string"},
        BadSettings{"BanSecondsHuge", "root = \"<root>\"\nlogin_ban_seconds = 99999999999\n", "login_ban_seconds",
                    "must be from 0 (off) to 31536000, not 99999999999"},
        BadSettings{"BanSecondsNotWhole", "root = \"<root>\"\nlogin_ban_seconds = 0.5\n", "login_ban_seconds",
                    "must be a whole number, not a number"},
        BadSettings{"CheapHash",
                    "root = \"<root>\"\n[[account]]\nname = \"bob\"\npassword_hash = \"<cheap>\"\n",
                    "account[1].password_hash", "cheaper than Argon2id with 19 MiB"},
        BadSettings{"AccountRootMissing",
                    "root = \"<root>\"\n" + ACCOUNT + "root = \"<root>/nowhere\"\n", "account[1].root",
                    "does not exist"},
        BadSettings{"AccountRootIsAFile", "root = \"<root>\"\n" + ACCOUNT + "root = \"<file>\"\n",
                    "account[1].root", "not a directory"},
        BadSettings{"ReadOnlyNotBoolean", "root = \"<root>\"\n" + ACCOUNT + "read_only = \"yes\"\n",
                    "account[1].read_only", "a boolean"},
        // Bandwidth limits: 0, or 8192 to 10^10 bytes per second, in the standard dialect.
        BadSettings{"DownloadRateNegative", STANDARD + "max_download_rate = -1\n", "max_download_rate",
                    "must be 0 (no limit) or from 8192 to 10000000000 bytes per second, not -1"},
        BadSettings{"DownloadRateBelowTheLowest", STANDARD + "max_download_rate = 8191\n", "max_download_rate",
                    "from 8192 to 10000000000 bytes per second, not 8191"},
        BadSettings{"UploadRateAboveTheHighest", STANDARD + "max_upload_rate = 10000000001\n", "max_upload_rate",
                    "from 8192 to 10000000000 bytes per second, not 10000000001"},
        BadSettings{"UploadRateText", STANDARD + "max_upload_rate = \"1M\"\n", "max_upload_rate",
                    "must be a whole number of bytes per second, not a string"},
        BadSettings{"DownloadRateNotWhole", STANDARD + "max_download_rate = 1e6\n", "max_download_rate",
                    "must be a whole number of bytes per second, not a number"},
        BadSettings{"AccountDownloadRateTooLow", STANDARD + ACCOUNT + "max_download_rate = 100\n",
                    "account[1].max_download_rate", "from 8192 to 10000000000 bytes per second, not 100"},
        BadSettings{"AccountUploadRateBoolean", STANDARD + ACCOUNT + "max_upload_rate = true\n",
                    "account[1].max_upload_rate", "must be a whole number of bytes per second, not a boolean"},
        // The classic dialect keeps its transfers as they are, whichever line comes first.
        BadSettings{"RateInTheClassicDialect", "root = \"<root>\"\nmax_download_rate = 100000\n",
                    "max_download_rate", "limits the standard dialect's transfers only (profile = \"standard\")"},
        BadSettings{"RateBeforeTheClassicProfile",
                    "root = \"<root>\"\nmax_upload_rate = 100000\nprofile = \"classic\"\n", "max_upload_rate",
                    "limits the standard dialect's transfers only"},
        BadSettings{"AccountRateInTheClassicDialect",
                    "root = \"<root>\"\n" + ACCOUNT + ACCOUNT_TWO + "max_upload_rate = 100000\n",
                    "account[2].max_upload_rate", "limits the standard dialect's transfers only"},
        // Control bytes from the file are shown escaped, so the error stays one line.
        BadSettings{"LineFeedInAKey", "root = \"<root>\"\n\"a\\nb\" = 1\n", "a\\x0ab", "unknown key"},
        BadSettings{"LineFeedInAParseError", "root = \"<root>\"\nport = t\n", "line 2", "saw 't\\x0a'"},
        BadSettings{"UnknownAccountKey",
                    "root = \"<root>\"\n[[account]]\nname = \"bob\"\npassword = \"pw\"\npassword_hash = \"<hash>\"\n",
                    "account[1].password", "unknown key"},
        // A key appended at the end of the file lands in the last account.
        BadSettings{"TopLevelKeyAfterTheAccounts", "root = \"<root>\"\n" + ACCOUNT + ACCOUNT_TWO + "max_clients = 20\n",
                    "account[2].max_clients",
                    "unknown key (max_clients is a top-level setting: put it above the first [[account]])"},
        BadSettings{"StatusListenAfterTheAccounts", "root = \"<root>\"\n" + ACCOUNT + "status_listen = \"127.0.0.1:9121\"\n",
                    "account[1].status_listen",
                    "unknown key (status_listen is a top-level setting: put it above the first [[account]])"},
        BadSettings{"LimitAfterTheAccounts", "root = \"<root>\"\n" + ACCOUNT + "idle_timeout = 30\n",
                    "account[1].idle_timeout",
                    "unknown key (idle_timeout is a top-level setting: put it above the first [[account]])"},
        // TLS: the standard dialect's, with a certificate and key that serve.
        BadSettings{"TlsInTheClassicDialect",
                    "root = \"<root>\"\ntls = \"optional\"\ntls_certificate = \"<cert>\"\ntls_key = \"<key>\"\n", "tls",
                    "is a setting of the standard dialect (set profile = \"standard\")"},
        BadSettings{"TlsCertificateInTheClassicDialect",
                    "root = \"<root>\"\nprofile = \"classic\"\ntls = \"off\"\ntls_certificate = \"<cert>\"\n",
                    "tls_certificate", "is a setting of the standard dialect"},
        BadSettings{"TlsModeUnknown", STANDARD + "tls = \"on\"\n", "tls",
                    "must be \"off\", \"optional\" or \"required\", not \"on\""},
        BadSettings{"TlsModeNotText", STANDARD + "tls = true\n", "tls", "must be a string, not a boolean"},
        BadSettings{"TlsWithoutCertificate", STANDARD + "tls = \"required\"\ntls_key = \"<key>\"\n",
                    "tls_certificate", "is required with tls = \"required\""},
        BadSettings{"TlsWithoutKey", STANDARD + "tls = \"optional\"\ntls_certificate = \"<cert>\"\n", "tls_key",
                    "is required with tls = \"optional\""},
        BadSettings{"TlsFilesWhileTlsIsOff", STANDARD + "tls_certificate = \"<cert>\"\ntls_key = \"<key>\"\n",
                    "tls_certificate", "is set, but tls is \"off\""},
        BadSettings{"TlsCertificateMissing", STANDARD + TLS_ON + "tls_certificate = \"nowhere.pem\"\ntls_key = \"<key>\"\n",
                    "tls_certificate", "nowhere.pem cannot be read: No such file or directory"},
        BadSettings{"TlsCertificateNotPem", STANDARD + TLS_ON + "tls_certificate = \"<file>\"\ntls_key = \"<key>\"\n",
                    "tls_certificate", "plain.txt holds no PEM certificate"},
        BadSettings{"TlsKeyOfAnotherCertificate",
                    STANDARD + TLS_ON + "tls_certificate = \"<cert>\"\ntls_key = \"<other-key>\"\n", "tls_key",
                    "the key does not match the certificate"},
        BadSettings{"TlsKeyWithAPassphrase",
                    STANDARD + TLS_ON + "tls_certificate = \"<cert>\"\ntls_key = \"<locked-key>\"\n", "tls_key",
                    "holds a key with a passphrase: give the key without one"},
        BadSettings{"TlsKeyIsTheCertificate",
                    STANDARD + TLS_ON + "tls_certificate = \"<cert>\"\ntls_key = \"<cert>\"\n", "tls_key",
                    "holds no PEM private key"},
        BadSettings{"ImplicitTlsPortIsThePort", STANDARD + TLS_FILES + "port = 2121\nimplicit_tls_port = 2121\n",
                    "implicit_tls_port", "must differ from port (2121)"},
        BadSettings{"ImplicitTlsPortZero", STANDARD + TLS_FILES + "implicit_tls_port = 0\n", "implicit_tls_port",
                    "must be from 1 to 65535, not 0"},
        BadSettings{"SessionReuseNotBoolean", STANDARD + TLS_FILES + "tls_require_session_reuse = \"yes\"\n",
                    "tls_require_session_reuse", "must be a boolean, not a string"},
        // Quotas: whole numbers from 1 up, in the standard dialect.
        BadSettings{"QuotaBytesZero", STANDARD_ROOT + ACCOUNT + "quota_bytes = 0\n", "account[1].quota_bytes",
                    "must be from 1 to 4611686018427387904 (leave it out for no quota), not 0"},
        BadSettings{"QuotaFilesNegative", STANDARD_ROOT + ACCOUNT + "quota_files = -1\n", "account[1].quota_files",
                    "must be from 1 to 4611686018427387904 (leave it out for no quota), not -1"},
        BadSettings{"QuotaBytesTooLarge", STANDARD_ROOT + ACCOUNT + "quota_bytes = 4611686018427387905\n",
                    "account[1].quota_bytes", "not 4611686018427387905"},
        BadSettings{"QuotaBytesWithAUnit", STANDARD_ROOT + ACCOUNT + "quota_bytes = \"1G\"\n",
                    "account[1].quota_bytes", "must be a whole number, not a string"},
        BadSettings{"QuotaInTheClassicDialect", "root = \"<root>\"\n" + ACCOUNT + "quota_files = 10\n",
                    "account[1].quota_files", "is a setting of the standard dialect (set profile = \"standard\")"},
        // Anonymous access: a table of the standard dialect with a root of its own.
        BadSettings{"AnonymousInTheClassicDialect", "root = \"<root>\"\n" + ANONYMOUS, "anonymous",
                    "is a setting of the standard dialect (set profile = \"standard\")"},
        BadSettings{"AnonymousNotATable", STANDARD_ROOT + "anonymous = true\n", "anonymous",
                    "must be a table ([anonymous])"},
        BadSettings{"AnonymousWithoutRoot", STANDARD_ROOT + "[anonymous]\nread_only = true\n", "anonymous.root",
                    "is required"},
        BadSettings{"AnonymousRootMissing", STANDARD_ROOT + "[anonymous]\nroot = \"<root>/nowhere\"\n",
                    "anonymous.root", "does not exist"},
        BadSettings{"AnonymousRootIsAFile", STANDARD_ROOT + "[anonymous]\nroot = \"<file>\"\n", "anonymous.root",
                    "not a directory"},
        BadSettings{"AnonymousReadOnlyText", STANDARD_ROOT + ANONYMOUS + "read_only = \"no\"\n",
                    "anonymous.read_only", "must be a boolean, not a string"},
        BadSettings{"AnonymousUnknownKey", STANDARD_ROOT + ANONYMOUS + "uploads = \"incoming\"\n",
                    "anonymous.uploads", "unknown key"},
        BadSettings{"TopLevelKeyAfterAnonymous", STANDARD_ROOT + ANONYMOUS + "max_clients = 20\n",
                    "anonymous.max_clients",
                    "unknown key (max_clients is a top-level setting: put it above [anonymous])"},
        BadSettings{"UploadDirNotText", STANDARD_ROOT + ANONYMOUS + "upload_dir = 1\n", "anonymous.upload_dir",
                    "must be a string, not an integer"},
        BadSettings{"UploadDirAbsolute", STANDARD_ROOT + ANONYMOUS + "upload_dir = \"/tmp\"\n",
                    "anonymous.upload_dir", "must name a folder inside the anonymous root, relative to it"},
        BadSettings{"UploadDirOutside", STANDARD_ROOT + ANONYMOUS + "upload_dir = \"../elsewhere\"\n",
                    "anonymous.upload_dir", "no \".\", \"..\" or empty ones"},
        BadSettings{"UploadDirTheRootItself", STANDARD_ROOT + ANONYMOUS + "upload_dir = \".\"\n",
                    "anonymous.upload_dir", "no \".\", \"..\" or empty ones"},
        BadSettings{"UploadDirMissing", STANDARD_ROOT + ANONYMOUS + "upload_dir = \"incoming\"\n",
                    "anonymous.upload_dir", "root/incoming does not exist"},
        // The folder's rules go by its path: a link would be a second path to it.
        BadSettings{"UploadDirThroughALink", STANDARD_ROOT + ANONYMOUS + "upload_dir = \"link\"\n",
                    "anonymous.upload_dir", "leads elsewhere through a symbolic link"},
        // Such an account could never log in: its name is the anonymous login's.
        BadSettings{"AccountNamedFtp",
                    STANDARD_ROOT + "[[account]]\nname = \"ftp\"\npassword_hash = \"<hash>\"\n" + ANONYMOUS,
                    "account[1].name", "\"ftp\" is a name of the anonymous login ([anonymous])"},
        BadSettings{"AccountNamedAnonymousInCapitals",
                    STANDARD_ROOT + ACCOUNT + "[[account]]\nname = \"Anonymous\"\npassword_hash = \"<hash>\"\n" +
                        ANONYMOUS,
                    "account[2].name", "\"Anonymous\" is a name of the anonymous login"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Settings, AFileThatIsNotThereOrNotAFileIsNamed)
{
    TempDir dir;
    make_dir(dir / "folder.toml");
    const std::pair<std::string, std::string> cases[] = {
        {dir / "absent.toml", "no such settings file"},
        {dir / "folder.toml", "not a regular file"},
    };
    for (const auto& [path, problem] : cases) {
        Process server;
        ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", path}));
        EXPECT_EQ(server.wait_exit(), 2) << path;
        auto errors = server.err_lines();
        ASSERT_EQ(errors.size(), 1u) << path;
        EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(problem), std::string::npos) << errors[0];
    }
}

TEST(Settings, CheckConfigAcceptsValidSettingsWithoutServing)
{
    TempDir dir;
    make_dir(dir / "root");
    const int port = free_port();
    const std::string path = dir / "s.toml";
    write_file(path, settings_text(port, "root", {{"bob", "secret"}, {"eve", "pw"}}, "127.0.0.1",
                                   TEST_LIMITS + "transfer_log = \"xferlog\"\n"));
    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--config", path, "--check-config"}));
    EXPECT_EQ(checked.wait_exit(), 0);
    EXPECT_EQ(checked.out_lines(),
              std::vector<std::string>{"kavlune-ftpd: " + path + ": the settings are valid (2 accounts)"});
    EXPECT_TRUE(checked.err_lines().empty());
    EXPECT_FALSE(exists(dir / "xferlog")) << "a check writes nothing";
}

TEST(Settings, CheckConfigAcceptsTheAccessAndBalancerSettingsInEachForm)
{
    const std::string forms[] = {
        "allow = \"192.0.2.0/24\"\ndeny = [\"192.0.2.66\", \"2001:db8::/32\", \"::ffff:198.51.100.0/120\"]\n"
        "max_clients_per_address = 5\nstatus_listen = \"127.0.0.1:9121\"\n",
        "profile = \"standard\"\nproxy_protocol = true\ntrusted_proxies = [\"10.0.0.5\", \"fd00::/8\"]\n"
        "passive_ports = [50000, 50099]\npassive_port_offset = -10000\nstatus_listen = \"[::1]:9121\"\n",
        // Off, in either dialect.
        "proxy_protocol = false\nmax_clients_per_address = 0\npassive_port_offset = 0\n",
    };
    for (const std::string& form : forms) {
        TempDir dir;
        make_dir(dir / "root");
        const std::string path = dir / "s.toml";
        write_file(path, settings_text(free_port(), "root", {{"bob", "secret"}}, "127.0.0.1", TEST_LIMITS + form));
        Process checked;
        ASSERT_TRUE(checked.start({server_binary(), "--config", path, "--check-config"}));
        EXPECT_EQ(checked.wait_exit(), 0) << form << (checked.err_lines().empty() ? "" : checked.err_lines()[0]);
        EXPECT_TRUE(checked.err_lines().empty()) << form;
    }
}

// The warning for settings that let nobody log in, as the console and
// --check-config write it.
std::string no_account_warning(const std::string& path)
{
    return "kavlune-ftpd: warning: " + path + ": no [[account]]: nobody can log in (add one with kavlune-ftpd --config " +
           path + " --add-account NAME)";
}

// Settings without an account load, but nobody can log in: one line says
// so at start (before the server listens) and in --check-config, which
// still exits 0. With an account there is no such line.
TEST(Settings, SettingsWithoutAnAccountAreWarnedOf)
{
    TempDir dir;
    make_dir(dir / "root");
    const int port = free_port();
    const std::string path = dir / "s.toml";
    write_file(path, settings_text(port, "root", {}));

    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--check-config", "--config", path}));
    EXPECT_EQ(checked.wait_exit(), 0);
    EXPECT_EQ(checked.out_lines(),
              std::vector<std::string>{"kavlune-ftpd: " + path + ": the settings are valid (0 accounts)"});
    EXPECT_EQ(checked.err_lines(), std::vector<std::string>{no_account_warning(path)});

    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", path}));
    const std::string listening = LISTENING_PREFIX + "127.0.0.1 port " + std::to_string(port) + ", classic dialect";
    ASSERT_TRUE(server.wait_err_line(listening));
    EXPECT_EQ(server.err_lines(), (std::vector<std::string>{no_account_warning(path), listening}));
    FtpClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_EQ(client.banner(), "220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

// Anonymous access lets someone log in: settings with it and no account
// start without the warning, and --check-config says it is there.
TEST(Settings, AnonymousAccessWithoutAnAccountIsValidAndNotWarnedOf)
{
    TempDir dir;
    make_dir(dir / "root");
    make_dir(dir / "pub");
    make_dir(dir / "pub/incoming");
    const std::string path = dir / "s.toml";
    write_file(path, settings_text(free_port(), "root", {}, "127.0.0.1", TEST_LIMITS + "profile = \"standard\"\n") +
                         "[anonymous]\nroot = \"pub\"\nupload_dir = \"incoming\"\n");
    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--check-config", "--config", path}));
    EXPECT_EQ(checked.wait_exit(), 0);
    EXPECT_EQ(checked.out_lines(), std::vector<std::string>{"kavlune-ftpd: " + path +
                                                            ": the settings are valid (0 accounts, anonymous access)"});
    EXPECT_TRUE(checked.err_lines().empty());
}

// Without --config: kavlune-ftpd.toml in the working directory, before the
// installed settings (whichever this machine has).
TEST(Settings, TheWorkingDirectorysSettingsAreUsedWithoutConfig)
{
    TempDir dir;
    make_dir(dir / "root");
    write_file(dir / "kavlune-ftpd.toml", settings_text(free_port(), "root", {{"bob", "secret"}}));
    for (const std::vector<std::string>& command : {std::vector<std::string>{"--check-config"},
                                                    std::vector<std::string>{"--list-accounts"}}) {
        Process run;
        run.work_in(dir.path());
        std::vector<std::string> args{server_binary()};
        args.insert(args.end(), command.begin(), command.end());
        ASSERT_TRUE(run.start(args));
        EXPECT_EQ(run.wait_exit(), 0) << command[0];
        const std::vector<std::string> expected{command[0] == "--check-config"
                                                    ? "kavlune-ftpd: kavlune-ftpd.toml: the settings are valid (1 account)"
                                                    : "bob\t-\tread-write"};
        EXPECT_EQ(run.out_lines(), expected) << command[0];
    }
}

TEST(Settings, HelpNamesTheSettingsFilesLookedFor)
{
    Process help;
    ASSERT_TRUE(help.start({server_binary(), "--help"}));
    ASSERT_EQ(help.wait_exit(), 0);
    std::string text;
    for (const std::string& line : help.out_lines())
        text += line + "\n";
    EXPECT_NE(text.find("kavlune-ftpd.toml in the working"), std::string::npos) << text;
    EXPECT_NE(text.find(KAVLUNE_INSTALLED_SETTINGS), std::string::npos) << text;
}

// Runs the program in a mount namespace of its own where the installed
// settings' folder holds what standIn holds: nothing changes outside it.
// The exit code, or nothing when this machine gives no such namespace.
struct NamespaceRun {
    std::optional<int> code;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

std::optional<NamespaceRun> run_with_installed_settings(const std::string& standIn, const std::string& workDir,
                                                       const std::vector<std::string>& args)
{
    const std::filesystem::path folder = std::filesystem::path(KAVLUNE_INSTALLED_SETTINGS).parent_path();
    // The folder itself, or (when it is not there) a scratch file system on
    // its parent that holds it.
    const std::string script = "set -e\n"
                               "if [ ! -d \"$1\" ]; then mount -t tmpfs kavlune-test \"${1%/*}\"; mkdir \"$1\"; fi\n"
                               "mount --bind \"$2\" \"$1\"\n"
                               "cd \"$3\"\n"
                               "shift 3\n"
                               "exec \"$@\"\n";
    std::vector<std::string> command{"/usr/bin/unshare", "--mount"};
    if (::geteuid() != 0)
        command.push_back("--map-root-user");
    const std::vector<std::string> probe = [&] {
        std::vector<std::string> p = command;
        p.push_back("/bin/true");
        return p;
    }();
    Process tried;
    if (folder.parent_path() == "/etc" && !std::filesystem::is_directory(folder))
        return std::nullopt; // a scratch /etc would hide the system's own files
    if (!std::filesystem::is_directory(folder.parent_path()) || !tried.start(probe) || tried.wait_exit() != 0)
        return std::nullopt;
    command.insert(command.end(), {"/bin/sh", "-c", script, "sh", folder.string(), standIn, workDir, server_binary()});
    command.insert(command.end(), args.begin(), args.end());
    Process run;
    if (!run.start(command))
        return std::nullopt;
    NamespaceRun result;
    result.code = run.wait_exit();
    result.out = run.out_lines();
    result.err = run.err_lines();
    return result;
}

// Without --config and without kavlune-ftpd.toml in the working directory,
// every command reads the installed settings; where neither is there, the
// one line names both files looked for.
TEST(Settings, TheInstalledSettingsAreUsedWhereTheWorkingDirectoryHasNone)
{
    const std::string installed = KAVLUNE_INSTALLED_SETTINGS;
    TempDir standIn;
    TempDir work;
    make_dir(standIn / "root");
    std::optional<NamespaceRun> run = run_with_installed_settings(standIn.path(), work.path(), {"--check-config"});
    if (!run)
        GTEST_SKIP() << "no mount namespace of its own for the program here (unshare --mount refused)";
    EXPECT_EQ(run->code, 2);
    EXPECT_TRUE(run->out.empty());
    EXPECT_EQ(run->err, std::vector<std::string>{"kavlune-ftpd: no settings file: neither kavlune-ftpd.toml in the "
                                                 "working directory nor " +
                                                 installed + " is there (name one with --config FILE)"});

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Its root is taken from its folder: the stand-in's, where it is read.
    write_file(standIn / "kavlune-ftpd.toml", settings_text(free_port(), "root", {{"bob", "secret"}}));
    const Case cases[] = {
        {{"--check-config"}, "kavlune-ftpd: " + installed + ": the settings are valid (1 account)"},
        {{"--list-accounts"}, "bob\t-\tread-write"},
    };
    for (const Case& c : cases) {
        run = run_with_installed_settings(standIn.path(), work.path(), c.args);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->code, 0) << c.args[0] << (run->err.empty() ? "" : ": " + run->err[0]);
        EXPECT_EQ(run->out, std::vector<std::string>{c.out}) << c.args[0];
    }

    // An error in them names them.
    write_file(standIn / "kavlune-ftpd.toml", "port = 21\n");
    run = run_with_installed_settings(standIn.path(), work.path(), {"--check-config"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->code, 2);
    EXPECT_EQ(run->err, std::vector<std::string>{"kavlune-ftpd: " + installed + ": root: is required"});

    // The working directory's file comes first.
    make_dir(work / "root");
    write_file(work / "kavlune-ftpd.toml", settings_text(free_port(), "root", {{"bob", "secret"}, {"eve", "pw"}}));
    run = run_with_installed_settings(standIn.path(), work.path(), {"--check-config"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->code, 0);
    EXPECT_EQ(run->out,
              std::vector<std::string>{"kavlune-ftpd: kavlune-ftpd.toml: the settings are valid (2 accounts)"});
}

TEST(Settings, TheShippedSettingsAreValid)
{
    // The settings the package installs, with their two system folders
    // standing in temporary ones.
    TempDir dir;
    make_dir(dir / "lib");
    make_dir(dir / "log");
    std::string text = read_file(KAVLUNE_SOURCE_DIR "/dist/kavlune-ftpd.toml");
    const std::pair<std::string, std::string> folders[] = {{"/var/lib/kavlune-ftpd", dir / "lib"},
                                                           {"/var/log/kavlune-ftpd", dir / "log"}};
    for (const auto& [from, to] : folders) {
        ASSERT_NE(text.find(from), std::string::npos) << from;
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    write_file(dir / "kavlune-ftpd.toml", text);
    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--config", dir / "kavlune-ftpd.toml", "--check-config"}));
    EXPECT_EQ(checked.wait_exit(), 0) << (checked.err_lines().empty() ? "" : checked.err_lines()[0]);
    EXPECT_EQ(checked.out_lines(), std::vector<std::string>{"kavlune-ftpd: " + dir / "kavlune-ftpd.toml" +
                                                            ": the settings are valid (0 accounts)"});
    // They come without an account, and say so.
    EXPECT_EQ(checked.err_lines(), std::vector<std::string>{no_account_warning(dir / "kavlune-ftpd.toml")});
}

// The certificate and key are named relative to the settings file's folder,
// as the root is, and a valid pair passes the check.
TEST(Settings, TlsFilesAreTakenFromTheSettingsFolder)
{
    TempDir dir;
    make_dir(dir / "conf");
    make_dir(dir / "conf/served");
    make_dir(dir / "conf/tls");
    const TestCredentials credentials = make_test_credentials(dir / "conf/tls");
    const int port = free_port();
    const std::string path = dir / "conf/s.toml";
    write_file(path, settings_text(port, "served", {{"bob", "secret"}}, "127.0.0.1",
                                   TEST_LIMITS + "profile = \"standard\"\ntls = \"required\"\n"
                                                 "tls_certificate = \"tls/server-chain.pem\"\n"
                                                 "tls_key = \"tls/server-key.pem\"\nimplicit_tls_port = " +
                                       std::to_string(free_port()) + "\ntls_require_session_reuse = false\n"));
    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--config", path, "--check-config"}));
    EXPECT_EQ(checked.wait_exit(), 0) << (checked.err_lines().empty() ? "" : checked.err_lines()[0]);
    EXPECT_EQ(checked.out_lines(), std::vector<std::string>{"kavlune-ftpd: " + path + ": the settings are valid (1 account)"});
}

TEST(Settings, RelativeRootIsTakenFromTheSettingsFolder)
{
    TempDir dir;
    make_dir(dir / "conf/served");
    const int port = free_port();
    std::string text = settings_text(port, "served", {{"bob", "secret"}});
    write_file(dir / "conf/s.toml", text);
    Process server;
    ASSERT_TRUE(server.start({server_binary(), "--headless", "--config", dir / "conf/s.toml"}));
    ASSERT_TRUE(server.wait_out([](const auto& l) { return l.rfind("Server Started at Time:", 0) == 0; }));
    FtpClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_TRUE(client.login("bob", "secret"));
}

// The hashes of --hash-password cost 64 MiB and a fraction of a second each;
// on a loaded machine running the whole suite in parallel, much more.
constexpr Millis ARGON2_BOUND = 30000ms;

// Hashes password with --hash-password; the hash string, or "" on failure.
std::string hash_with_binary(const std::string& stdinText)
{
    Process hasher;
    if (!hasher.start({server_binary(), "--hash-password"}, {}, stdinText) || hasher.wait_exit(ARGON2_BOUND) != 0 ||
        hasher.out_lines().size() != 1)
        return "";
    return hasher.out_lines()[0];
}

TEST(CommandLine, HashPasswordRoundTrip)
{
    struct Case {
        const char* name;
        std::string input;
        std::string password;
    };
    const Case cases[] = {
        {"LfEnding", "long pass phrase\n", "long pass phrase"},
        // A '-' is outside the hash's alphabet: a short password could
        // otherwise turn up in the hash's random salt by chance.
        {"CrLfEnding", "pw-7\r\n", "pw-7"},
        {"NoEnding", "last", "last"},
    };
    for (const Case& c : cases) {
        const std::string hash = hash_with_binary(c.input);
        ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << c.name << ": " << hash;
        EXPECT_EQ(hash.find(c.password), std::string::npos) << c.name;
        Server::Options options;
        options.accounts = {{"eve", "", hash}};
        Server server(options);
        ASSERT_TRUE(server.started()) << c.name;
        FtpClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_EQ(client.command("USER eve"), "331 User name's been done. Password expected next.\n\r");
        EXPECT_EQ(client.command("PASS " + c.password, ARGON2_BOUND), "230 Password's been accepted. You're logged in.\n\r")
            << c.name;
    }
}

TEST(CommandLine, HashPasswordRefusesAnEmptyPassword)
{
    Process hasher;
    ASSERT_TRUE(hasher.start({server_binary(), "--hash-password"}, {}, "\n"));
    EXPECT_EQ(hasher.wait_exit(), 2);
    EXPECT_TRUE(hasher.out_lines().empty());
}

TEST(CommandLine, OptionsAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usageOnStderr;
    };
    const Case cases[] = {
        {{"--help"}, 0, false},
        {{"--version"}, 0, false},
        {{"--bogus"}, 2, true},
        {{"--config"}, 2, true},
        {{"extra"}, 2, true},
        {{"--add-account"}, 2, true},
        {{"--remove-account"}, 2, true},
        {{"--check-config", "--list-accounts"}, 2, true},
        {{"--add-account", "a", "--remove-account", "b"}, 2, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {server_binary()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p;
        ASSERT_TRUE(p.start(args));
        EXPECT_EQ(p.wait_exit(), c.code) << c.args[0];
        auto err = p.err_lines();
        bool usage = false;
        for (const auto& line : err)
            usage = usage || line.find("usage: kavlune-ftpd") != std::string::npos;
        EXPECT_EQ(usage, c.usageOnStderr) << c.args[0];
    }
    Process version;
    ASSERT_TRUE(version.start({server_binary(), "--version"}));
    ASSERT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.out_lines(), std::vector<std::string>{"Kavlune Ftp-Server " KAVLUNE_PROJECT_VERSION});
}

} // namespace
