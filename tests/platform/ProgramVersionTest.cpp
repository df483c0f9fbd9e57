/*
 * Checks versionRequested, which looks for the option among the program's arguments, and
 * versionLine, which builds the text printed for that option from a program name and the product
 * version.
 */
#include "platform/ProgramVersion.h"

#include <gtest/gtest.h>

#include <vector>

#include "ProductVersion.h"

namespace tav {
namespace {

TEST(ProgramVersion, VersionOptionIsFoundAmongTheArgumentsButNotInTheProgramName) {
    struct Case {
        std::vector<const char*> argv;
        bool requested;
    };
    // argv[0] is the program name and is never taken as an option, so {"--version"} alone gives
    // false. Only the exact spelling "--version" counts, which rules out "-version", "--versions"
    // and "-V".
    const Case cases[] = {
        {{"TAV847"}, false},
        {{"TAV847", "--version"}, true},
        {{"TAV847", "--headless", "--version"}, true},
        {{"--version"}, false},
        {{"tav847-opc", "-version"}, false},
        {{"tav847-opc", "--versions"}, false},
        {{"tav847-opc", "-V"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(versionRequested(static_cast<int>(c.argv.size()), c.argv.data()), c.requested)
            << ::testing::PrintToString(c.argv);
    }
}

TEST(ProgramVersion, LineNamesTheProgramAndTheProductVersion) {
    const std::string version = kProductVersion;
    EXPECT_EQ(versionLine("TAV847"), "TAV847 " + version);
    // Any program name other than TAV847 is followed by the product name in parentheses, before
    // the version.
    EXPECT_EQ(versionLine("tav847-sim"), "tav847-sim (TAV847) " + version);
    // The version text must be exactly major.minor.patch joined with dots.
    EXPECT_EQ(version, std::to_string(kProductVersionMajor) + "." +
                           std::to_string(kProductVersionMinor) + "." +
                           std::to_string(kProductVersionPatch));
}

}  // namespace
}  // namespace tav
