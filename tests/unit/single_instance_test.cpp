#include "server/single_instance.h"

#include <gtest/gtest.h>

#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

TEST(InstanceMutexName, OneNamePerKey) {
    const std::string name = instanceMutexName("C:\\PROGRAMDATA\\PELLUVIAERP");
    EXPECT_TRUE(name.starts_with("Global\\PelluviaServer-")) << name;
    const std::string digits = name.substr(std::string("Global\\PelluviaServer-").size());
    EXPECT_EQ(digits.size(), 16u) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(instanceMutexName("C:\\PROGRAMDATA\\PELLUVIAERP", "-stopping"), name + "-stopping");

    // The key is already canonical: every other key gets a name of its own.
    const std::set<std::string> names = {
        name,
        instanceMutexName("C:\\programdata\\PELLUVIAERP"),
        instanceMutexName("D:\\PROGRAMDATA\\PELLUVIAERP"),
        instanceMutexName("C:\\PROGRAMDATA\\PELLUVIAERP\\X"),
        instanceMutexName("C:\\DONNÉES\\PELLUVIAERP"),
        instanceMutexName(""),
    };
    EXPECT_EQ(names.size(), 6u);
}

#ifdef _WIN32

// The system's own case rules, all of Unicode, none of one language's.
TEST(DataFolderKey, UpperCaseByTheSystemsOrdinalRules) {
    EXPECT_EQ(ordinalUpperCase("c:\\daten-\u00e4\u0436\u03c3 i\\x.y"), "C:\\DATEN-\u00c4\u0416\u03a3 I\\X.Y");
    EXPECT_EQ(ordinalUpperCase(""), "");
}

// Every spelling of one folder gives one key; another folder gives another.
TEST(DataFolderKey, OneKeyForEverySpellingOfAFolder) {
    test::TempDir temp;
    const std::string folder = temp / "Daten-\u00c4b";
    ASSERT_EQ(createDirectories(folder), std::nullopt);
    ASSERT_EQ(createDirectories(temp / "Other"), std::nullopt);
    const std::string key = dataFolderKey(folder);
    EXPECT_EQ(key, ordinalUpperCase(key)) << key;
    EXPECT_FALSE(key.starts_with("\\\\?\\")) << key;

    const std::string parent = parentPath(folder);
    const std::vector<std::string> spellings = {
        joinPath({ordinalUpperCase(parent), "DATEN-\u00c4B"}),
        joinPath({parent, "daten-\u00e4b"}),  // a case pair beyond ASCII
        folder + "\\",
        parent + "\\.\\Daten-\u00c4b",
        parent + "\\Other\\..\\Daten-\u00c4b",
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(dataFolderKey(spelling), key);
    }
    EXPECT_NE(dataFolderKey(temp / "Other"), key);
    // A folder that does not exist (yet) is keyed by its spelling, cleaned and upper-cased.
    EXPECT_EQ(dataFolderKey(temp / "missing\\"), ordinalUpperCase(cleanPath(temp / "missing")));
}

#endif

}  // namespace
}  // namespace pelluvia
