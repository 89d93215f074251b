// Account hashes of different cost: the time of a refused PASS must not tell
// a cheaper account's name from one without an account. In process, the
// password check holds a cheaper hash's failure to the time of the
// costliest verification (never asserted as a time: as the point the check
// gives for the answer); through the real binary, the start and
// --check-config warn of the difference.
#include "ftp_test_support.h"
#include "session/address_table.h"
#include "session/login.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>

namespace {

using namespace kt;

constexpr unsigned long long DEAR_KIB = 32768;
constexpr unsigned long long DEAR_PASSES = 3;
const std::string DIFFER = "the account password hashes differ in cost (from 19456 KiB, 2 passes to 32768 KiB, "
                           "3 passes): every failed login takes as long as the costliest";

// A hash of password at DEAR_KIB and DEAR_PASSES, dearer than the server's own.
std::string dear_hash(const std::string& password)
{
    char hash[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 || crypto_pwhash_str_alg(hash, password.c_str(), password.size(), DEAR_PASSES,
                                                   DEAR_KIB * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
        std::abort();
    return hash;
}

Account account(const std::string& name, const std::string& hash)
{
    Account made;
    made.name = name;
    made.passwordHash = hash;
    return made;
}

class PasswordHold : public ::testing::Test {
protected:
    const platform::Endpoint client = *platform::Endpoint::parse("192.0.2.7", 2121);
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        address_table_configure(0, 0);
    }
};

TEST_F(PasswordHold, AFailureOfACheaperHashIsHeldToTheCostliestVerification)
{
    accounts_replace({account("cheap", password_hash("cheap-pw")), account("dear", dear_hash("dear-pw"))});
    login_prepare();
    ASSERT_EQ(login_hold().cost, (PasswordCost{DEAR_KIB, DEAR_PASSES}));
    ASSERT_GT(login_hold().nanoseconds, 0) << "timed at start";
    const auto list = accounts_current();
    const Account* cheap = &(*list)[0];
    const Account* dear = &(*list)[1];
    struct Row {
        const char* name;
        const Account* account;
        const char* password;
        PasswordVerdict verdict;
        bool held;
    };
    const Row rows[] = {
        {"cheap, wrong", cheap, "wrong", PasswordVerdict::Failed, true},
        {"cheap, empty", cheap, "", PasswordVerdict::Failed, true},
        {"cheap, right", cheap, "cheap-pw", PasswordVerdict::Matched, false},
        // At the costliest cost already: its own verification takes as long.
        {"dear, wrong", dear, "wrong", PasswordVerdict::Failed, false},
        {"no account", nullptr, "cheap-pw", PasswordVerdict::Failed, false},
        {"cheap, wrong again", cheap, "wrong", PasswordVerdict::Failed, true},
    };
    for (const Row& row : rows) {
        const long long costliest = login_hold().nanoseconds;
        const auto before = platform::SteadyClock::now();
        const PasswordCheck check = login_check_password(row.account, row.password, client);
        EXPECT_EQ(check.verdict, row.verdict) << row.name;
        EXPECT_EQ(check.heldToCostliest, row.held) << row.name;
        if (row.held) {
            EXPECT_GE(check.answerNotBefore, before + std::chrono::nanoseconds(costliest)) << row.name;
        }
        // Every verification at the costliest cost is the time held to next.
        if (row.account != cheap) {
            EXPECT_NE(login_hold().nanoseconds, costliest) << row.name;
        }
    }
}

TEST_F(PasswordHold, HashesOfOneCostNeedNoHoldAndNoWarning)
{
    accounts_replace({account("ann", password_hash("ann-pw")), account("bob", password_hash("bob-pw"))});
    login_prepare();
    EXPECT_EQ(login_cost_warning(*accounts_current()), "");
    EXPECT_EQ(login_hold().cost, (PasswordCost{19456, 2}));
    const PasswordCheck check = login_check_password(&(*accounts_current())[0], "wrong", client);
    EXPECT_EQ(check.verdict, PasswordVerdict::Failed);
    EXPECT_FALSE(check.heldToCostliest);
    EXPECT_EQ(login_cost_warning({account("cheap", password_hash("cheap-pw")), account("dear", dear_hash("x"))}),
              DIFFER);
}

TEST_F(PasswordHold, FailuresCountAgainstTheAddressAndABannedOneIsNotVerified)
{
    address_table_configure(2, 600);
    accounts_replace({account("bob", password_hash("secret"))});
    login_prepare();
    const Account* bob = &(*accounts_current())[0];
    EXPECT_EQ(login_check_password(bob, "wrong", client).verdict, PasswordVerdict::Failed);
    EXPECT_EQ(login_check_password(nullptr, "wrong", client).verdict, PasswordVerdict::Failed);
    EXPECT_TRUE(address_banned(client, platform::SteadyClock::now()));
    EXPECT_EQ(login_check_password(bob, "secret", client).verdict, PasswordVerdict::Banned);
    const platform::Endpoint other = *platform::Endpoint::parse("192.0.2.8", 2121);
    EXPECT_EQ(login_check_password(bob, "secret", other).verdict, PasswordVerdict::Matched);
}

// The lines logged before the start line.
std::vector<std::string> lines_before_start(Server& server)
{
    const auto start = server.process().wait_out([](const std::string& l) { return l.rfind("Server Started at Time:", 0) == 0; });
    EXPECT_TRUE(start.has_value());
    const auto lines = server.process().out_lines();
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start.value_or(0))};
}

TEST(LoginCosts, HashesOfDifferentCostAreWarnedOfAtStartAndByCheckConfig)
{
    Server::Options options;
    options.accounts = {{"cheap", "cheap-pw"}, {"dear", "dear-pw", dear_hash("dear-pw")}};
    Server server(options);
    ASSERT_TRUE(server.started());
    const auto before = lines_before_start(server);
    ASSERT_EQ(before.size(), 1u);
    const std::string& warning = before[0];
    const std::string head = "Warning: " + DIFFER + " (";
    ASSERT_EQ(warning.rfind(head, 0), 0u) << warning;
    ASSERT_GE(warning.size(), head.size() + 4);
    EXPECT_EQ(warning.substr(warning.size() - 4), " ms)") << warning;
    EXPECT_GT(std::stol(warning.substr(head.size())), 0) << warning;
    // Both names are still served as they should be.
    FtpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.login("cheap", "cheap-pw"));

    Process checked;
    ASSERT_TRUE(checked.start({server_binary(), "--check-config", "--config", server.settings_path()}));
    EXPECT_EQ(checked.wait_exit(), 0);
    EXPECT_EQ(checked.out_lines().size(), 1u);
    EXPECT_EQ(checked.err_lines(),
              std::vector<std::string>{"kavlune-ftpd: " + server.settings_path() + ": warning: " + DIFFER});
}

TEST(LoginCosts, HashesOfOneCostStartWithoutAWarning)
{
    Server::Options options;
    options.accounts = {{"ann", "ann-pw"}, {"bob", "bob-pw"}};
    Server server(options);
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(lines_before_start(server).empty());
}

} // namespace
