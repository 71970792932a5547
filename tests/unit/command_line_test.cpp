/*
 * Checks how a child process is prepared for starting: its command line is quoted and joined, its
 * environment merged and encoded, and its program looked up through PATH. The command line and
 * environment tests compare plain strings, while the program search also works on real files in a
 * temporary folder. Building and splitting are checked against each other, so a change to the
 * quoting rules has to be made on both sides. The search fixture moves the current folder of the
 * whole process, so its tests must not share a process with others running at the same time.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace pelluvia {
namespace {

namespace fs = std::filesystem;

struct QuoteCase {
    std::string argument;
    std::string written;
};

TEST(CommandLineTest, QuotesEachElementByItsRules) {
    // Only an empty argument, a blank or a tab brings outer quotes; a quote inside is escaped
    // without them. Backslashes matter only when a quote follows, be it a literal one or the
    // closing one. Two before a literal quote become 2 * 2 + 1 = 5, and one at the end of a quoted
    // argument becomes two, or it would escape the closing quote.
    const std::vector<QuoteCase> cases = {
        {"", R"("")"},
        {"plain", "plain"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(a"b)", R"(a\"b)"},
        {R"(")", R"(\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\ProgramData\PelluviaERP\my.ini)", R"(C:\ProgramData\PelluviaERP\my.ini)"},
        {R"(C:\x\)", R"(C:\x\)"},                              // trailing backslash, no blank: as is
        {R"(D:\Some Dir\)", R"("D:\Some Dir\\")"},             // with a blank: the final run doubled
        {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
        {R"(a\\"b)", R"(a\\\\\"b)"},                           // a run before a quote doubled, plus one
        {R"(a\\b)", R"(a\\b)"},                                // a run elsewhere stays single
        {R"(x \\"y\\)", R"("x \\\\\"y\\\\")"},
        {"\xE2\x80\x94", "\xE2\x80\x94"},                       // an em dash
        {"CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;",
         "\"CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;\""},
    };
    for (const QuoteCase& c : cases) {
        EXPECT_EQ(quoteArgument(c.argument), c.written) << "argument: " << c.argument;
    }
}

TEST(CommandLineTest, BuildsTheLauncherCommandLines) {
    // The empty element has to come out as "", since start takes a first quoted argument as the
    // window title; dropped, it would also shift the arguments after it.
    EXPECT_EQ(buildCommandLine("cmd", {"/c", "start", "", "http://localhost:8080/install/"}),
              R"(cmd /c start "" http://localhost:8080/install/)");
    // The program path goes by the same rule as the arguments: its blanks bring quotes, while the
    // option without a blank stays bare although it holds backslashes.
    EXPECT_EQ(buildCommandLine(R"(C:\Program Files\Pelluvia Server\runtime\mysql\bin\mysqld.exe)",
                               {R"(--defaults-file=C:\ProgramData\PelluviaERP\my.ini)"}),
              R"("C:\Program Files\Pelluvia Server\runtime\mysql\bin\mysqld.exe" )"
              R"(--defaults-file=C:\ProgramData\PelluviaERP\my.ini)");
    // The statement has to reach the client as the single argument after -e, so its blanks force
    // quotes; the backticks mean nothing to the quoting.
    EXPECT_EQ(buildCommandLine(R"(C:\Pelluvia\runtime\mysql\bin\mysql.exe)",
                               {"-h127.0.0.1", "-P33069", "-uroot", "-e",
                                "CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;"}),
              "C:\\Pelluvia\\runtime\\mysql\\bin\\mysql.exe -h127.0.0.1 -P33069 -uroot -e "
              "\"CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;\"");
    // Without arguments no separating blank is left at the end.
    EXPECT_EQ(buildCommandLine("prog", {}), "prog");
}

TEST(CommandLineTest, ParserOfTheChildGetsEveryArgumentBack) {
    // Mostly runs of backslashes and quotes in the places where the rules differ: before a quote,
    // at the end with and without a blank, and alone.
    const std::vector<std::string> arguments = {
        "", "a b", "tab\tin", R"(a"b)", R"(")", R"("")", R"(\)", R"(\\)", R"(end\)", R"(end \)",
        R"(C:\Program Files\x\)", R"(a\\\"b)", R"(\\\\")", R"( "quoted" )", "\xE2\x80\x94 dash", "--x=y",
        "CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;", R"(trailing\\)", R"(x \\"y\\)",
    };
    // The program has blanks but neither a quote nor a final backslash. The program name is read
    // without escapes, so an escaped one would not come back unchanged.
    const std::string program = R"(C:\Program Files\Pelluvia Server\runtime\php\php.exe)";
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    // Splitting gives the program back as the first element, which is why it also heads the
    // expected list.
    EXPECT_EQ(splitCommandLine(buildCommandLine(program, arguments)), expected);
}

// Command lines as other programs write them, read as the C runtime reads them: blanks and tabs
// separate outside quotes; 2n backslashes before a quote give n and the quote groups, 2n+1 give
// n and a literal quote; "" inside quotes is one quote; the program name knows no escapes.
TEST(CommandLineTest, SplitsCommandLinesAsTheCRuntimeReadsThem) {
    struct Case {
        std::string line;
        std::vector<std::string> expected;
    };
    // In the third line, three backslashes and a quote are 2 * 1 + 1, so one backslash and a
    // literal quote remain, and e"f g"h joins to one argument because quotes may open in the
    // middle of a word. In the program name of the fourth line the backslash before the quote
    // stays and the quote still groups. Blanks at the end add no argument, and an empty line still
    // gives an empty program name.
    const std::vector<Case> cases = {
        {R"("C:\Program Files\Pelluvia\mysqld.exe" "--defaults-file=C:\ProgramData\PelluviaERP\my.ini")",
         {R"(C:\Program Files\Pelluvia\mysqld.exe)", R"(--defaults-file=C:\ProgramData\PelluviaERP\my.ini)"}},
        {"php.exe  -S\t0.0.0.0:8080 -t \"C:\\My App\\\\\"  ", {"php.exe", "-S", "0.0.0.0:8080", "-t", "C:\\My App\\"}},
        {R"(prog a\\\"b "c""d" e"f g"h)", {"prog", R"(a\"b)", R"(c"d)", "ef gh"}},
        {R"(C:\x\"a b"\prog.exe arg)", {R"(C:\x\a b\prog.exe)", "arg"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(splitCommandLine(c.line), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------

struct EnvironmentCase {
    // Printed when the case fails, so it states the rule being checked.
    const char* what;
    std::vector<std::string> inherited;
    std::vector<std::string> additions;
    // No value means that no SYSTEMROOT is added. A value, even an empty one, is appended as the
    // last entry unless an entry of that name is already there.
    std::optional<std::string_view> systemRoot;
    // Decides whether names that differ only in case replace each other. The look for an existing
    // SYSTEMROOT ignores case under either setting.
    NameCase nameCase;
    std::vector<std::string> expected;
};

TEST(EnvironmentTest, BuildsTheChildEnvironment) {
    // The additions follow the inherited entries, and of several entries with one name the last
    // survives where it stands. So A=1, B=2, a=3, C=4, b=5 without regard to case leaves a=3, C=4,
    // b=5. Entries without a name are never duplicates of each other, which is why LONELY appears
    // twice.
    const std::vector<EnvironmentCase> cases = {
        {"additions appended, an inherited name in another case replaced where the addition stands",
         {"=C:=C:\\work", "ALLUSERSPROFILE=C:\\ProgramData", "quorlane_db_host=elsewhere", "Path=C:\\Windows",
          "SystemRoot=C:\\Windows"},
         {"QUORLANE_DB_HOST=127.0.0.1:33069", "QUORLANE_DB_NAME=quorlane_erp", "QUORLANE_DB_USER=root",
          "QUORLANE_DB_PASS="},
         "C:\\Windows",
         NameCase::insensitive,
         {"=C:=C:\\work", "ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\Windows", "SystemRoot=C:\\Windows",
          "QUORLANE_DB_HOST=127.0.0.1:33069", "QUORLANE_DB_NAME=quorlane_erp", "QUORLANE_DB_USER=root",
          "QUORLANE_DB_PASS="}},
        {"names differing in case are different names on POSIX",
         {"path=a", "PATH=b"},
         {"Path=c"},
         std::nullopt,
         NameCase::sensitive,
         {"path=a", "PATH=b", "Path=c"}},
        {"the last of each name kept at its own position",
         {"A=1", "B=2", "a=3", "C=4", "b=5"},
         {},
         "R",
         NameCase::insensitive,
         {"a=3", "C=4", "b=5", "SYSTEMROOT=R"}},
        {"per-drive folders: the name runs to the second equals sign",
         {"=C:=C:\\one", "=D:=D:\\two", "=::=::\\", "=C:=C:\\three"},
         {},
         "R",
         NameCase::insensitive,
         {"=D:=D:\\two", "=::=::\\", "=C:=C:\\three", "SYSTEMROOT=R"}},
        {"entries without an equals sign kept as they are, empty entries dropped",
         {"LONELY", "", "X=1", "LONELY", "=", ""},
         {""},
         "R",
         NameCase::insensitive,
         {"LONELY", "X=1", "LONELY", "=", "SYSTEMROOT=R"}},
        {"SYSTEMROOT appended empty when the launcher has none",
         {"A=1"},
         {},
         "",
         NameCase::insensitive,
         {"A=1", "SYSTEMROOT="}},
        {"SYSTEMROOT in any case counts, also as an addition",
         {"A=1"},
         {"systemroot=D:\\Win"},
         "C:\\Windows",
         NameCase::sensitive,
         {"A=1", "systemroot=D:\\Win"}},
        {"an empty value is still an entry of that name",
         {"A=1", "B=2"},
         {"A="},
         std::nullopt,
         NameCase::sensitive,
         {"B=2", "A="}},
    };
    for (const EnvironmentCase& c : cases) {
        EXPECT_EQ(buildEnvironment(c.inherited, c.additions, c.systemRoot, c.nameCase), c.expected) << c.what;
    }
}

TEST(EnvironmentTest, NamesEntries) {
    // The equals sign that ends the name is looked for from the second character on. That gives
    // "=C:" for a per-drive folder and "=" for "==x", while "=C:" alone has no later equals sign
    // and so no name.
    EXPECT_EQ(environmentName("PATH=a=b"), "PATH");
    EXPECT_EQ(environmentName("=C:=C:\\x"), "=C:");
    EXPECT_EQ(environmentName("==x"), "=");
    EXPECT_EQ(environmentName("A="), "A");
    EXPECT_EQ(environmentName("LONELY"), std::nullopt);
    EXPECT_EQ(environmentName("=C:"), std::nullopt);
}

TEST(EnvironmentTest, BlockHoldsEachEntryInUtf16WithNulsAndAFinalNul) {
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literal; made from a plain pointer, the expected
    // string would end at the first one. Each entry has its own NUL and one more closes the block.
    EXPECT_EQ(environmentBlock({"A=1", "=C:=C:\\", "DASH=\xE2\x80\x94"}), u"A=1\0=C:=C:\\\0DASH=\u2014\0\0"s);
    // An empty block still needs two NULs.
    EXPECT_EQ(environmentBlock({}), u"\0\0"s);
}

// ---------------------------------------------------------------------------------------------

TEST(ProgramSearchTest, ExtensionsFromPathExt) {
    const std::vector<std::string> defaults = {".com", ".exe", ".bat", ".cmd"};
    // An unset and an empty PATHEXT both mean the defaults, but one holding only separators is
    // taken at its word and gives no extensions.
    EXPECT_EQ(programExtensions(std::nullopt), defaults);
    EXPECT_EQ(programExtensions(""), defaults);
    // Extensions are lowered in case, get their missing dot and keep their order; the empty
    // element between the semicolons is dropped.
    EXPECT_EQ(programExtensions(".COM;.EXE;;Bat;.Js"), (std::vector<std::string>{".com", ".exe", ".bat", ".js"}));
    EXPECT_EQ(programExtensions(";;"), std::vector<std::string>{});
}

TEST(ProgramSearchTest, SplitsWindowsPathLists) {
    using List = std::vector<std::string>;
    // Quotes only switch the splitting off and on and are removed, wherever they stand: C:\x"y;z"w
    // is the one folder C:\xy;zw. Elements that are empty after that, "" among them, are dropped.
    EXPECT_EQ(splitWindowsPathList(R"(C:\a;C:\b)"), (List{R"(C:\a)", R"(C:\b)"}));
    EXPECT_EQ(splitWindowsPathList(R"("C:\semi;colon";C:\b)"), (List{R"(C:\semi;colon)", R"(C:\b)"}));
    EXPECT_EQ(splitWindowsPathList(R"(;;C:\a;;"";)"), (List{R"(C:\a)"}));
    EXPECT_EQ(splitWindowsPathList(R"(C:\x"y;z"w)"), (List{R"(C:\xy;zw)"}));
    EXPECT_EQ(splitWindowsPathList(""), List{});
}

// Real folders and files for the search, in a fresh temporary folder that is also the process's
// current folder while the test runs (a relative PATH entry is relative to it).
class ProgramSearchFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be remembered before the change below, or TearDown would have nowhere to return
        // to.
        previousFolder_ = fs::current_path();
        fs::current_path(fs::path(root_.path()));
    }
    // Runs before root_ is destroyed, so the process has left the folder by then; Windows does not
    // remove a folder that is a current folder.
    void TearDown() override { fs::current_path(previousFolder_); }

    // Creates the file (and its folders), executable; gives its full path.
    std::string file(const std::string& relative) {
        // The relative path also serves as the content. Calling this again for the same name gives
        // the same path, so the tests use it for their expected values too.
        const std::string path = root_ / relative;
        test::writeFile(path, relative);
        // The execute right is added for the POSIX search, which asks for it.
        fs::permissions(fs::path(path), fs::perms::owner_all, fs::perm_options::add);
        return path;
    }
    std::string folder(const std::string& relative) {
        const std::string path = root_ / relative;
        // Accepts a folder that is already there, so tests can call this again just to get the
        // path.
        fs::create_directories(fs::path(path));
        return path;
    }

    // A Windows search with the current folder "cwd" and the given PATH; PATHEXT unset.
    ProgramSearchContext windowsSearch(std::optional<std::string> path) {
        ProgramSearchContext context;
        // Set by hand, so the Windows rules are checked on every platform.
        context.rules = SearchRules::windows;
        // This is a folder below the one the process stands in, which keeps hits in the current
        // folder apart from hits through relative PATH entries.
        context.currentFolder = folder("cwd");
        context.path = std::move(path);
        return context;
    }

    test::TempDir root_;
    fs::path previousFolder_;
};

TEST_F(ProgramSearchFiles, FirstPathFolderHoldingAnyExtensionWinsInExtensionOrder) {
    const std::string one = folder("one");
    const std::string two = folder("two");
    file("one/cmd.cmd");
    file("one/cmd.bat");
    file("two/cmd.exe");
    file("two/cmd.com");
    // The folder counts before the extension: .bat in the first folder beats .com and .exe in the
    // second. Within a folder the default order decides, so .bat comes before .cmd.
    EXPECT_EQ(findProgram("cmd", windowsSearch(one + ";" + two)), file("one/cmd.bat"));
    EXPECT_EQ(findProgram("cmd", windowsSearch(two + ";" + one)), file("two/cmd.com"));
}

TEST_F(ProgramSearchFiles, PathExtChoosesAndOrdersTheExtensions) {
    const std::string tools = folder("tools");
    file("tools/cmd.exe");
    file("tools/cmd.bat");
    ProgramSearchContext context = windowsSearch(tools);
    // The order is turned round against the defaults, so .bat now beats .exe, and "BAT" works
    // without its dot.
    context.pathExt = "BAT;.EXE";
    EXPECT_EQ(findProgram("cmd", context), file("tools/cmd.bat"));
    // A set PATHEXT replaces the defaults and does not add to them, so neither file is found.
    context.pathExt = ".js";
    EXPECT_FALSE(findProgram("cmd", context).has_value());
}

TEST_F(ProgramSearchFiles, ANameWithAnExtensionIsTriedAsItIsAndFoldersNeverMatch) {
    const std::string tools = folder("tools");
    file("tools/tool.exe");
    EXPECT_EQ(findProgram("tool.exe", windowsSearch(tools)), file("tools/tool.exe"));

    folder("dirs/cmd.exe");  // a folder with a program's name
    file("later/cmd.bat");
    // The folder named cmd.exe does not end the search; it goes on to the next PATH entry.
    EXPECT_EQ(findProgram("cmd", windowsSearch(folder("dirs") + ";" + folder("later"))), file("later/cmd.bat"));
}

TEST_F(ProgramSearchFiles, QuotedAndEmptyPathEntries) {
    const std::string odd = folder("semi;colon");
    file("semi;colon/cmd.exe");
    // The empty entries around the quoted folder are skipped, and the quotes keep its semicolon
    // from splitting it.
    EXPECT_EQ(findProgram("cmd", windowsSearch(";;\"" + odd + "\";")), file("semi;colon/cmd.exe"));
    EXPECT_FALSE(findProgram("cmd", windowsSearch(odd)).has_value());  // unquoted it splits
    EXPECT_FALSE(findProgram("cmd", windowsSearch(";;")).has_value());
    EXPECT_FALSE(findProgram("cmd", windowsSearch(std::nullopt)).has_value());
}

TEST_F(ProgramSearchFiles, ACurrentFolderHitMustBeTheFileFoundThroughPath) {
    const std::string cwd = folder("cwd");
    const std::string system = folder("system");
    // windowsSearch makes "cwd" the current folder, so this file is a candidate in each search
    // below, whatever PATH holds.
    file("cwd/cmd.exe");
    file("system/cmd.exe");

    // Another file of the same name in PATH: refused.
    EXPECT_FALSE(findProgram("cmd", windowsSearch(system)).has_value());
    // Nothing in PATH confirms it: refused.
    EXPECT_FALSE(findProgram("cmd", windowsSearch(folder("empty"))).has_value());
    // PATH leads to the very same file: PATH's hit is used.
    EXPECT_EQ(findProgram("cmd", windowsSearch(cwd)), file("cwd/cmd.exe"));
    // The same file under another name, through a hard link: same volume and file identity.
    const std::string linked = folder("linked");
    const std::string linkedProgram = root_ / "linked/cmd.exe";
    // The expected path is the one reached through PATH, not the one in the current folder,
    // although both name one file.
    fs::create_hard_link(file("cwd/cmd.exe"), linkedProgram);
    EXPECT_EQ(findProgram("cmd", windowsSearch(linked)), linkedProgram);
}

TEST_F(ProgramSearchFiles, NoDefaultCurrentDirectoryLeavesTheCurrentFolderOut) {
    file("cwd/cmd.exe");
    const std::string system = folder("system");
    file("system/cmd.exe");
    ProgramSearchContext context = windowsSearch(system);
    // With the current folder left out, its other cmd.exe no longer causes the refusal seen
    // without this setting.
    context.noDefaultCurrentDirectory = true;
    EXPECT_EQ(findProgram("cmd", context), file("system/cmd.exe"));
    // The file in the current folder is not a fallback either when PATH finds nothing.
    context.path = folder("empty");
    EXPECT_FALSE(findProgram("cmd", context).has_value());
}

TEST_F(ProgramSearchFiles, AHitThroughARelativeEntryIsRefused) {
    file("relative/cmd.exe");
    const std::string later = folder("later");
    file("later/cmd.exe");
    // "relative" is resolved against the temporary folder set in SetUp. Its hit ends the search
    // with a refusal, and the good file in the later entry is not used instead.
    ProgramSearchContext context = windowsSearch("relative;" + later);
    context.noDefaultCurrentDirectory = true;
    EXPECT_FALSE(findProgram("cmd", context).has_value());
    // A relative entry without a hit does no harm, and the search moves on.
    context.path = "missing-relative;" + later;
    EXPECT_EQ(findProgram("cmd", context), file("later/cmd.exe"));
}

#ifndef _WIN32
TEST_F(ProgramSearchFiles, PosixSearchTakesExecutableFilesFromAbsoluteEntries) {
    const std::string plain = folder("plain");
    const std::string dirs = folder("dirs");
    const std::string tools = folder("tools");
    // Left without the execute right, so the search has to pass over it, just as over the folder
    // of the same name below.
    test::writeFile(plain + "/tool", "not executable");
    folder("dirs/tool");
    const std::string tool = file("tools/tool");
    // The POSIX rules add no extension, so this file must not be picked for "tool".
    file("tools/tool.exe");

    ProgramSearchContext context;
    context.rules = SearchRules::posix;
    context.path = "::" + plain + ":" + dirs + ":" + tools;
    EXPECT_EQ(findProgram("tool", context), tool);
    // As under the Windows rules, a hit through a relative entry is refused even though a later
    // absolute entry has the program.
    context.path = "relative:" + tools;
    file("relative/tool");
    EXPECT_FALSE(findProgram("tool", context).has_value());
    context.path = "";
    EXPECT_FALSE(findProgram("tool", context).has_value());
}
#endif

}  // namespace
}  // namespace pelluvia
