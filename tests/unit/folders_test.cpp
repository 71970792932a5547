/*
 * Checks copying and removing whole folder trees on real files in a temporary folder. copyFolder
 * returns the number of file bytes copied or an error, and removeFolder returns an error only when
 * something went wrong. The link test, for systems other than Windows, makes sure that removal
 * stays inside the tree it was given.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/files.h"
#include "common/folders.h"
#include "common/paths.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

TEST(Folders, CopyTakesEveryFileAndFolderAndCountsTheBytes) {
    test::TempDir dir;
    const std::string from = dir / "data";
    // The 7 extra bytes keep the size off any round block boundary, so a copy made in blocks has a
    // short last one to get right.
    test::writeFile(joinPath({from, "ibdata1"}), std::string(3 * 1024 * 1024 + 7, 'i'));
    test::writeFile(joinPath({from, "mysql", "user.MAD"}), "users");
    test::writeFile(joinPath({from, "quorlane_erp", "notices.ibd"}), "");
    // No file lies in this folder, so a copy that made folders only for the files in them would
    // lose it.
    ASSERT_EQ(createDirectories(joinPath({from, "empty"})), std::nullopt);

    const Result<uint64_t> bytes = copyFolder(from, dir / "copy");
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    // 3145728 + 7 bytes of ibdata1 and 5 of "users" make 3145740; the empty file and the folders
    // add nothing.
    EXPECT_EQ(*bytes, 3u * 1024 * 1024 + 7 + 5);
    EXPECT_EQ(test::readFile(dir / "copy/ibdata1"), std::string(3 * 1024 * 1024 + 7, 'i'));
    EXPECT_EQ(test::readFile(joinPath({dir.path(), "copy", "mysql", "user.MAD"})), "users");
    EXPECT_EQ(test::readFile(joinPath({dir.path(), "copy", "quorlane_erp", "notices.ibd"})), "");
    EXPECT_TRUE(dirExists(joinPath({dir.path(), "copy", "empty"})));

    EXPECT_EQ(removeFolder(dir / "copy"), std::nullopt);
    EXPECT_FALSE(dirExists(dir / "copy"));
    EXPECT_EQ(removeFolder(dir / "copy"), std::nullopt);  // gone already: nothing to do

    const Result<uint64_t> missing = copyFolder(dir / "no such folder", dir / "copy2");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text.starts_with("open " + (dir / "no such folder") + ": ")) << missing.error().text;
}

#ifndef _WIN32
// Another account may plant a link in a folder the launcher removes: only the link goes.
TEST(Folders, RemovalNeverFollowsALink) {
    test::TempDir dir;
    test::writeFile(dir / "elsewhere/precious.txt", "keep me");
    test::writeFile(dir / "copy/file.txt", "x");
    // One link lies inside the folder to be removed, the other stands in the place of the folder
    // itself; the two are met at different points of a removal.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "copy/link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link-as-the-folder").c_str()), 0);

    EXPECT_EQ(removeFolder(dir / "copy"), std::nullopt);
    EXPECT_EQ(removeFolder(dir / "link-as-the-folder"), std::nullopt);
    EXPECT_FALSE(test::fileExists(dir / "copy"));
    EXPECT_FALSE(test::fileExists(dir / "link-as-the-folder"));
    EXPECT_EQ(test::readFile(dir / "elsewhere/precious.txt"), "keep me");
}
#endif

}  // namespace
}  // namespace pelluvia
