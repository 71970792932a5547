// The client on POSIX without a display (ctest unsets DISPLAY for these tests): the runtime
// counts as missing, so every start ends as a failed one. The real program runs from a
// temporary install folder; each failure ends it with exit status 1, without a word on its
// output (there is no dialog to show) and without a file of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "server/process.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

struct FailedStart {
    std::string name;
    std::optional<std::string> file;  // server-address.txt; none: no file
    bool folderInstead = false;       // a folder of that name instead of the file

    friend void PrintTo(const FailedStart& c, std::ostream* out) { *out << c.name; }
};

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ClientFailedStart : public testing::TestWithParam<FailedStart> {};

TEST_P(ClientFailedStart, EndsWithStatusOneAndWritesNothing) {
    test::TempDir temp;
    const std::string installDir = temp / "Pelluvia Client";
    const std::string client = joinPath({installDir, "pelluvia-client"});
    test::copyFile(test::programPath("pelluvia-client"), client);
    const std::string addressFile = joinPath({installDir, "server-address.txt"});
    if (GetParam().file) test::writeFile(addressFile, *GetParam().file);
    if (GetParam().folderInstead) std::filesystem::create_directory(addressFile);
    const std::vector<std::string> before = folderEntries(installDir);

    ProcessSpec spec;
    spec.program = client;
    spec.workingFolder = temp.path();  // not the install folder: only the file beside the program counts
    const CapturedOutput captured = captureProcess(spec);

    ASSERT_TRUE(captured.error.has_value()) << "the client ended with status 0";
    EXPECT_EQ(captured.error->kind, ErrorKind::exitStatus) << captured.error->text;
    EXPECT_EQ(captured.error->code, 1u) << captured.error->text;
    EXPECT_EQ(captured.output, "");
    EXPECT_EQ(folderEntries(installDir), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientFailedStart,
                         testing::Values(FailedStart{"MissingFile", std::nullopt},
                                         FailedStart{"UnreadableFile", std::nullopt, true},
                                         FailedStart{"EmptyFile", " \r\n"},
                                         FailedStart{"ValidAddressButNoRuntime", "192.0.2.10:8080\n"},
                                         FailedStart{"HttpsAddressButNoRuntime", "https://192.0.2.10/"}));

}  // namespace
}  // namespace pelluvia
