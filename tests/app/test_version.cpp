// One version, the build's, wherever the program or its package names one:
// --version, the About box's attribution, the version block, the manual
// pages the build makes and the Debian changelog.
#include "ftp_test_support.h"
#include "resources.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace kt;

const std::string VERSION = KAVLUNE_PROJECT_VERSION;

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The .TH line of a manual page the build made.
std::string title_line(const std::string& page)
{
    std::istringstream in(read_file(std::string(KAVLUNE_BUILD_DIR) + "/man/" + page));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".TH ", 0) == 0)
            return line;
    }
    return "";
}

TEST(Version, VersionOptionShowsTheBuildsVersionAlone)
{
    Process version;
    ASSERT_TRUE(version.start({server_binary(), "--version"}));
    ASSERT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.out_lines(), std::vector<std::string>{"Kavlune Ftp-Server " + VERSION});
    EXPECT_TRUE(version.err_lines().empty());
}

TEST(Version, TheDebianChangelogNamesTheBuildsVersion)
{
    // "kavlune-ftpd (0.5.1) unstable; urgency=medium": the newest entry is first.
    const std::string line = first_line(read_file(KAVLUNE_SOURCE_DIR "/debian/changelog"));
    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')');
    ASSERT_EQ(line.rfind("kavlune-ftpd (", 0), 0u) << line;
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_EQ(line.substr(open + 1, close - open - 1), VERSION)
        << "debian/changelog's newest entry and project() in CMakeLists.txt name different versions";
}

TEST(Version, TheManualPagesCarryTheBuildsVersion)
{
    for (const char* page : {"man8/kavlune-ftpd.8", "man5/kavlune-ftpd.toml.5"}) {
        const std::string title = title_line(page);
        EXPECT_NE(title.find("\"kavlune-ftpd " + VERSION + "\""), std::string::npos) << page << ": " << title;
        EXPECT_EQ(title.find('@'), std::string::npos) << page << ": " << title;
    }
}

TEST(Version, TheResourcesCarryTheBuildsVersionAndKeepTheReleaseTexts)
{
    EXPECT_EQ(res::FILE_VERSION, VERSION + ".0");
    EXPECT_EQ(res::PRODUCT_VERSION, VERSION + ".0");
    // The About box's first text is the release's own; the attribution beside
    // it names the build.
    EXPECT_EQ(res::ABOUT_BOX_CONTROLS[1].text, "Kavlune Ftp-Server\n     Version 0.5r");
    EXPECT_NE(std::string(res::ABOUT_BOX_CONTROLS[2].text).find(VERSION), std::string::npos)
        << res::ABOUT_BOX_CONTROLS[2].text;
}

} // namespace
