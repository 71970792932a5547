/*
 * Checks how PHP start-up failures are turned into advice for the user, and how many workers the
 * built-in server gets. phpRemedyFor searches log text for known messages and picks the remedy by
 * platform, with an empty string when nothing matches; diagnosePhpFailure does the same from a log
 * file. The remedy texts below are compared whole, so a change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include "server/web_server.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

// Expected for two different causes: the build mismatch message and, on Windows, an Apache that
// cannot load PHP's module.
const std::string runtimeRemedy =
    "This computer has an older Visual C++ Runtime installed than the bundled PHP needs. Fix: install the latest "
    "\"Microsoft Visual C++ Redistributable (x64)\" from Microsoft's website on this computer, then start Pelluvia "
    "Server again.";
const std::string extensionRemedy =
    "PHP could not load one of its extensions \xE2\x80\x94 the install may be incomplete or an antivirus tool may "
    "have removed a file from the runtime\\php\\ext folder.";
const std::string packageRemedy =
    "PHP could not load one of its extensions \xE2\x80\x94 a PHP package of this computer may be missing or damaged. "
    "Fix: open a terminal and run\n\n    sudo apt install --reinstall php-cli php-mysql\n\nthen start Pelluvia "
    "Server again.";

TEST(PhpRemedy, MarkersFoundAnywhereAndTheFirstOneWins) {
    struct Case {
        const char* log;
        std::string remedy;
    };
    // Priority goes by message, not by position: in the fifth row the extension message stands
    // first in the log, yet the runtime remedy wins. The last row shows that matching is
    // case-sensitive.
    const Case cases[] = {
        {"", ""},
        {"[Mon] PHP 8.2 Development Server started\n", ""},
        {"PHP Warning: 'vcruntime140.dll' 14.0 is not compatible with this PHP build linked with 14.29\n", runtimeRemedy},
        {"PHP Warning:  PHP Startup: Unable to load dynamic library 'pdo_mysql'\n", extensionRemedy},
        {"Unable to load dynamic library 'x'\nlater: is not compatible with this PHP build\n", runtimeRemedy},
        {"unable to load dynamic library (other case)\nIS NOT COMPATIBLE WITH THIS PHP BUILD\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(phpRemedyFor(c.log, PathStyle::windows), c.remedy) << c.log;
}

// Apache on Windows that cannot load PHP's module lacks the runtime library the module needs; on
// Linux the same words name no Windows file.
TEST(PhpRemedy, ApacheThatCannotLoadPhpsModuleOnWindows) {
    const char* output =
        "httpd.exe: Syntax error on line 12 of C:/ProgramData/PelluviaERP/httpd.conf: Cannot load C:/Program "
        "Files/Pelluvia Server/runtime/php/php8apache2_4.dll into server: The specified module could not be found.\n";
    EXPECT_EQ(phpRemedyFor(output, PathStyle::windows), runtimeRemedy);
    EXPECT_EQ(phpRemedyFor(output, PathStyle::posix), "");
}

TEST(BuiltInServerWorkers, TwoForEachCoreWithinBounds) {
    // Twice the cores, held between 4 and 16: 3 cores give 6, 2 give the minimum of 4, and 64
    // would give 128 but stop at 16. A count of 0, which the standard library reports when it does
    // not know the number, also gives 4.
    const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 6}, {8, 16}, {64, 16}};
    for (const auto& [cores, workers] : cases) EXPECT_EQ(builtInServerWorkers(cores), workers) << cores;
}

// Debian's PHP gets its extensions from packages: the remedy names them, not a Windows folder.
TEST(PhpRemedy, OnLinuxAMissingExtensionNamesThePackages) {
    EXPECT_EQ(phpRemedyFor("PHP Warning:  PHP Startup: Unable to load dynamic library 'pdo_mysql'\n", PathStyle::posix),
              packageRemedy);
    EXPECT_EQ(phpRemedyFor("[Mon] PHP 8.2 Development Server started\n", PathStyle::posix), "");
}

TEST(DiagnosePhpFailure, ReadsTheWholeLogAndGivesNothingWhenItCannot) {
    test::TempDir dir;
    // The 200000 filler bytes put the message far from the start, so reading only a first block of
    // the log would miss it.
    test::writeFile(dir / "php.log", std::string(200000, 'x') + "\nUnable to load dynamic library 'mbstring'\n");
    // No path style is passed here, so the expected remedy depends on the platform the test is
    // built for.
    EXPECT_EQ(diagnosePhpFailure(dir / "php.log"), nativePathStyle == PathStyle::windows ? extensionRemedy : packageRemedy);
    // A log that cannot be opened gives the same empty answer as one without a known message.
    EXPECT_EQ(diagnosePhpFailure(dir / "missing.log"), "");
}

}  // namespace
}  // namespace pelluvia
