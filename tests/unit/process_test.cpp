#include "server/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "common/environment.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/command_line.h"
#include "tests/stand-ins/stand_in.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* programSuffix = ".exe";
// A killed Windows process ends with the code its killer passed to TerminateProcess, so this has
// to equal the one killProcess uses.
constexpr uint32_t killedExitCode = 1;
constexpr uint32_t fileNotFound = ERROR_FILE_NOT_FOUND;
#else
constexpr const char* programSuffix = "";
// A child ended by a signal has no exit code of its own and is reported as 128 plus the signal's
// number: 128 + 9 = 137 for SIGKILL.
constexpr uint32_t killedExitCode = 128 + SIGKILL;
constexpr uint32_t fileNotFound = ENOENT;
#endif

// Sets (or with none, removes) a variable of this test process's environment for one scope.
class ScopedVariable {
public:
    // Members are initialised in the order of their declaration, so name_ has to stay declared
    // before previous_: the old value is looked up under name_, after the parameter has been moved
    // from.
    ScopedVariable(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), previous_(getEnvironmentVariable(name_)) {
        set(value);
    }
    // When previous_ is empty the variable did not exist before, so it is removed again and not
    // left behind as an empty string.
    ~ScopedVariable() { set(previous_); }

private:
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // A null value makes Windows delete the variable. The temporary wide strings live until
        // the call has returned, so their c_str() stays valid for it.
        SetEnvironmentVariableW(wide(name_).c_str(), value ? wide(*value).c_str() : nullptr);
#else
        // The last argument 1 lets setenv replace a value that is already set; with 0 the old one
        // would stay.
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> previous_;
};

// A file opened by the test so that any child could inherit it, were it not for the runner.
class InheritableFile {
public:
    explicit InheritableFile(const std::string& path) {
#ifdef _WIN32
        // TRUE marks the handle as inheritable. Without it the child could never receive the
        // handle, and the test would pass whatever the runner does.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        handle_ = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        value_ = reinterpret_cast<uintptr_t>(handle_);
#else
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);  // no O_CLOEXEC on purpose
        value_ = static_cast<uint64_t>(fd_);
#endif
    }
    ~InheritableFile() {
#ifdef _WIN32
        CloseHandle(handle_);
#else
        close(fd_);
#endif
    }
    uint64_t value() const { return value_; }

private:
#ifdef _WIN32
    HANDLE handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    uint64_t value_ = 0;
};

// Compares two big byte sequences without printing them whole.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // Counts the equal bytes at the start and stops at the end of the shorter string. For "abc"
    // against "abcd" it ends at 3, where substr(3, 40) is still valid and gives "" and "d".
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << ": got "
                                         << quote(actual.substr(at, 40)) << ", expected "
                                         << quote(expected.substr(at, 40));
}

class ProcessTest : public ::testing::Test {
protected:
    std::string standIn() const { return test::programPath("pelluvia-stand-in"); }

    // A start of the stand-in with its steps; records go to recordFile().
    ProcessSpec standInSpec(std::string steps, std::vector<std::string> arguments = {}) const {
        // Tests may change the returned spec before the start: they swap the program, set a folder
        // or an output file, or push further additions, which then come after the two set here.
        ProcessSpec spec;
        spec.program = standIn();
        spec.arguments = std::move(arguments);
        spec.environmentAdditions = std::vector<std::string>{
            std::string(standin::behaviourVariable) + "=" + steps,
            std::string(standin::recordVariable) + "=" + recordFile(),
        };
        return spec;
    }
    std::string recordFile() const { return dir_ / "record.txt"; }

    // The one record the stand-in wrote.
    standin::Record onlyRecord() const {
        // Expects exactly one record, so a leftover from an earlier start in the same test would
        // fail the count.
        std::vector<standin::Record> records = standin::parseRecords(test::readFile(recordFile()));
        EXPECT_EQ(records.size(), 1u);
        // EXPECT_EQ lets the test go on after a failure, so an empty list has to be caught here:
        // front() on an empty vector is undefined.
        return records.empty() ? standin::Record{} : records.front();
    }

    // A copy of the stand-in under another name (with ".exe" on Windows), in the temporary folder.
    std::string standInCopy(const std::string& relativeName) const {
        // The relative name may hold folders, as in "search/cmd", which lets a test rebuild the
        // layout of an installation, spaces in folder names included.
        const std::string path = dir_ / (relativeName + programSuffix);
        test::copyFile(standIn(), path);
        return path;
    }

    // GoogleTest builds a new fixture for each test, so every test gets a fresh folder and no
    // record of another one.
    test::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// What the child receives

TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> arguments = {
        "", "two words", "tab\there", R"(a"b)", R"(")", R"("")", R"(say "hi" twice)", R"(end\)", R"(end \)",
        R"(C:\Program Files\x\)", R"(\\\")", R"(a\\\\"b)", R"(\\)", "em \xE2\x80\x94 dash", "\xE2\x80\x94",
        "--defaults-file=C:\\ProgramData\\PelluviaERP\\my.ini", "x", "",
    };
    ProcessSpec spec = standInSpec("record", arguments);
    ASSERT_EQ(runProcess(spec), std::nullopt);
    const standin::Record record = onlyRecord();
    EXPECT_EQ(record.arguments, arguments);
    // The child's own program name has to be the given path too, not a resolved or shortened form
    // of it.
    EXPECT_EQ(record.program, spec.program);
#ifdef _WIN32
    EXPECT_EQ(record.commandLine, buildCommandLine(spec.program, arguments));
#endif
}

TEST_F(ProcessTest, TheLauncherCommandsReachTheirProgramsAsBuilt) {
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
    };
    // A bare name is found through PATH but stays as given on the command line.
    const std::string browserHelper = standInCopy("search/cmd");
    const ScopedVariable path("PATH", parentPath(browserHelper));
    const std::string installDir = dir_ / "Pelluvia Server";
    // The argument lists mix what is easily broken on the way: an empty title, paths with blanks,
    // backquotes and a semicolon in SQL, and a folder with a blank that ends in a backslash.
    const std::vector<Start> starts = {
        {"cmd", {"/c", "start", "", "http://localhost:8080/install/"}},
        {standInCopy("Pelluvia Server/runtime/mysql/bin/mysqld"), {"--defaults-file=" + (dir_ / "Pelluvia Data/my.ini")}},
        {standInCopy("Pelluvia Server/runtime/mysql/bin/mysql"),
         {"-h127.0.0.1", "-P33069", "-uroot", "-e",
          "CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;"}},
        {standInCopy("Pelluvia Server/runtime/php/php"), {"-S", "0.0.0.0:8080", "-t", installDir + "/app\\"}},
    };
    for (const Start& start : starts) {
        // Each start needs an empty slate, as onlyRecord accepts one record only.
        fs::remove(fs::path(recordFile()));
        ProcessSpec spec = standInSpec("record", start.arguments);
        spec.program = start.program;
        ASSERT_EQ(runProcess(spec), std::nullopt) << start.program;
        const standin::Record record = onlyRecord();
        EXPECT_EQ(record.program, start.program);
        EXPECT_EQ(record.arguments, start.arguments);
#ifdef _WIN32
        EXPECT_EQ(record.commandLine, buildCommandLine(start.program, start.arguments));
#endif
    }
#ifdef _WIN32
    // The browser command exactly as it is written.
    fs::remove(fs::path(recordFile()));
    // Repeats the first start to compare with a literal. The check in the loop uses
    // buildCommandLine on both sides and would not notice a change of the quoting itself: here
    // only the empty argument gets quotes.
    ProcessSpec spec = standInSpec("record", starts[0].arguments);
    spec.program = "cmd";
    ASSERT_EQ(runProcess(spec), std::nullopt);
    EXPECT_EQ(onlyRecord().commandLine, R"(cmd /c start "" http://localhost:8080/install/)");
#endif
}

// An entry without a name gives "", which matches none of the names compared with. The cast to
// unsigned char is needed because toupper is undefined for negative values, which bytes above 127
// can be where char is signed.
std::string upperName(const std::string& entry) {
    std::string name(environmentName(entry).value_or(""));
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

// Wine adds variables of its own to every child's environment; they are left out of comparisons.
std::vector<std::string> withoutSystemAdditions(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const std::string& entry : entries) {
        const std::string upper = upperName(entry);
        // rfind with start 0 can match only at the beginning, so this tests for the prefix WINE.
        // SYSTEMDRIVE and SYSTEMROOT are dropped from both sides of a comparison and have to be
        // checked by tests of their own.
        if (upper.rfind("WINE", 0) == 0 || upper == "SYSTEMDRIVE" || upper == "SYSTEMROOT") continue;
        kept.push_back(entry);
    }
    return kept;
}

TEST_F(ProcessTest, TheChildSeesTheLaunchersEnvironmentWithTheAdditionsLast) {
    // The same name as the addition below but for the case of its letters: one variable on
    // Windows, two elsewhere.
    const ScopedVariable inherited("PelluviaProbe", "inherited");
    const ScopedVariable kept("PELLUVIA_KEPT", "kept");
    ProcessSpec spec = standInSpec("record");
    spec.environmentAdditions->push_back("PELLUVIAPROBE=added");
    ASSERT_EQ(runProcess(spec), std::nullopt);
    const std::vector<std::string> seen = onlyRecord().environment;

    // Has to be read while both scoped variables are still set, since the child inherited them.
    // The additions follow in the order of the spec, and the comparison of the vectors checks this
    // order as well.
    std::vector<std::string> expected = environmentEntries();
    expected.insert(expected.end(), spec.environmentAdditions->begin(), spec.environmentAdditions->end());
#ifdef _WIN32
    // Without regard to case, the addition replaces the inherited entry.
    std::erase(expected, "PelluviaProbe=inherited");
#endif
    EXPECT_EQ(withoutSystemAdditions(seen), withoutSystemAdditions(expected));
    // A separate look for the inherited variable, so that the test cannot pass with both lists
    // lacking it.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "PELLUVIA_KEPT=kept"), seen.end());
}

#ifdef _WIN32
// Wine's ntdll.dll exports wine_get_version and the one of Windows does not, so finding the
// function tells the two apart at run time.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(ProcessTest, AChildGetsSystemRootAlsoWhenTheLauncherHasNone) {
    const ScopedVariable noSystemRoot("SYSTEMROOT", std::nullopt);
    // Asks under another spelling than the one removed, which shows that the variable is gone
    // however its name is written.
    ASSERT_FALSE(getEnvironmentVariable("SystemRoot").has_value());
    ASSERT_EQ(runProcess(standInSpec("record")), std::nullopt);
    const std::vector<std::string> seen = onlyRecord().environment;
    std::vector<std::string> systemRoots;
    for (const std::string& entry : seen) {
        if (upperName(entry) == "SYSTEMROOT") systemRoots.push_back(entry);
    }
    // One entry exactly: none would mean that the runner did not add it, and two that it was added
    // beside another spelling.
    ASSERT_EQ(systemRoots.size(), 1u);
    // Wine puts its own value in place of the empty one at the child's start.
    if (!underWine()) {
        EXPECT_EQ(systemRoots.front(), "SYSTEMROOT=");
    }
}

TEST_F(ProcessTest, PerDriveFolderEntriesReachTheChild) {
    // What the command interpreter keeps per drive; the system lets any program set them.
    ASSERT_TRUE(SetEnvironmentVariableW(L"=P:", L"P:\\probe"));
    ASSERT_EQ(runProcess(standInSpec("record")), std::nullopt);
    // Removed right after the start, as the child has its own copy of the environment by then and
    // later tests should not inherit the entry.
    SetEnvironmentVariableW(L"=P:", nullptr);
    const std::vector<std::string> seen = onlyRecord().environment;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "=P:=P:\\probe"), seen.end());
}
#else
TEST_F(ProcessTest, NamesDifferingInCaseStayApartAndNoSystemRootIsAdded) {
    const ScopedVariable inherited("PelluviaProbe", "inherited");
    const ScopedVariable noSystemRoot("SYSTEMROOT", std::nullopt);
    ProcessSpec spec = standInSpec("record");
    spec.environmentAdditions->push_back("PELLUVIAPROBE=added");
    ASSERT_EQ(runProcess(spec), std::nullopt);
    const std::vector<std::string> seen = onlyRecord().environment;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "PelluviaProbe=inherited"), seen.end());
    // The record keeps the order of the entries, and this addition was pushed after the two of
    // standInSpec, so it has to be the very last.
    EXPECT_EQ(seen.back(), "PELLUVIAPROBE=added");
    for (const std::string& entry : seen) EXPECT_NE(environmentName(entry), "SYSTEMROOT");
}
#endif

TEST_F(ProcessTest, WorkingFolderInputAndWindowSettings) {
    const std::string work = dir_ / "work";
    fs::create_directories(fs::path(work));
    // Steps are separated by commas and run in order: the record is written first, then standard
    // input is read to its end.
    ProcessSpec spec = standInSpec("record,read-input");
    spec.workingFolder = work;
    const CapturedOutput captured = captureProcess(spec);
    ASSERT_EQ(captured.error, std::nullopt);
    // Standard input is the null device: the child's read ends at once.
    EXPECT_EQ(captured.output, "input: 0 bytes\n");
    const standin::Record record = onlyRecord();
    // Compares the folders themselves and not their spelling, because the child may report a
    // temporary folder under another path, for instance with a symbolic link resolved.
    EXPECT_TRUE(fs::equivalent(fs::path(record.currentFolder), fs::path(work))) << record.currentFolder;
#ifdef _WIN32
    EXPECT_EQ(record.startup, "flags=0x00000101 show=0");  // standard handles and SW_HIDE
#endif

    fs::remove(fs::path(recordFile()));
    // Without a working folder in the spec the child starts in the current folder of this process.
    ASSERT_EQ(runProcess(standInSpec("record")), std::nullopt);
    EXPECT_TRUE(fs::equivalent(fs::path(onlyRecord().currentFolder), fs::current_path()));
}

// ---------------------------------------------------------------------------------------------
// Output

TEST_F(ProcessTest, CaptureTakesFarMoreThanAPipeHoldsInWritingOrder) {
    constexpr uint64_t total = 64 * 1024 * 1024;
    constexpr size_t chunk = 100000;
    const CapturedOutput captured =
        captureProcess(standInSpec("interleave:" + std::to_string(total) + ":" + std::to_string(chunk) + ",exit:7"));
    ASSERT_TRUE(captured.error.has_value());
    EXPECT_EQ(captured.error->text, "exit status 7");
    EXPECT_TRUE(sameBytes(captured.output, standin::interleavedOutput(total, chunk)));
}

TEST_F(ProcessTest, CaptureWithinATimeLimit) {
    // In time: the whole output and the exit status, as without a limit.
    CapturedOutput captured = captureProcessWithin(standInSpec("print:early,print-err:late,exit:4"), 60000);
    EXPECT_EQ(captured.output, "early\nlate\n");
    ASSERT_TRUE(captured.error.has_value());
    EXPECT_EQ(captured.error->text, "exit status 4");

    // Too late: killed at the limit, with what it wrote until then.
    const auto started = std::chrono::steady_clock::now();
    captured = captureProcessWithin(standInSpec("print:hanging,sleep:120000"), 1000);
    // The child would sleep for 120 seconds, so ending within 60 proves that it was killed, while
    // leaving a slow machine plenty of room beyond the limit of one second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(captured.output, "hanging\n");
    ASSERT_TRUE(captured.error.has_value());
    EXPECT_EQ(captured.error->text, "did not end within 1000 ms");
}

TEST_F(ProcessTest, OutputFileReceivesBothStreamsAfterWhatItHeld) {
    const std::string log = dir_ / "server.log";
    test::writeFile(log, "earlier run\n");
    Result<File> file = openForAppend(log);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    ProcessSpec spec = standInSpec("interleave:5000:300");
    // The spec holds only a pointer, so the File has to outlive each start made with it; the same
    // open file serves both starts below.
    spec.outputFile = &*file;
    Result<ChildProcess> child = startProcess(spec);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    // The first child has to be finished before the next one starts, or their chunks could mix in
    // the file. Each writes 5000 bytes, 16 chunks of 300 and a rest of 200.
    EXPECT_EQ(waitForExit(*child, 60000), 0u);
    ASSERT_EQ(runProcess(spec), std::nullopt);
    EXPECT_TRUE(sameBytes(test::readFile(log), "earlier run\n" + standin::interleavedOutput(5000, 300) +
                                                  standin::interleavedOutput(5000, 300)));
}

// The child is told the number of a handle that is open in this process and tries to write through
// it. The write has to fail, and the file has to stay empty.
TEST_F(ProcessTest, AnInheritableHandleOfTheLauncherIsNotTheChilds) {
    const std::string secret = dir_ / "launcher-only.txt";
    std::string output;
    uint64_t value = 0;
    {
        // The inner scope keeps the file open during the start, when it could be inherited, and
        // closes it before its content is read.
        const InheritableFile file(secret);
        value = file.value();
        const CapturedOutput captured = captureProcess(standInSpec("write-handle:" + std::to_string(value)));
        ASSERT_EQ(captured.error, std::nullopt);
        output = captured.output;
    }
    EXPECT_EQ(output, "write-handle " + std::to_string(value) + ": failed\n");
    EXPECT_EQ(test::readFile(secret), "");
#ifndef _WIN32
    // The probe itself works: standard output is the child's own.
    EXPECT_EQ(captureProcess(standInSpec("write-handle:1")).output,
              "leaked through an inherited handle\nwrite-handle 1: written\n");
#endif
}

// ---------------------------------------------------------------------------------------------
// Ends

TEST_F(ProcessTest, ExitCodesGiveTheirTexts) {
    struct Case {
        uint32_t code;
        std::optional<std::string> text;
    };
    // Codes up to 65535 are shown in decimal, from 65536 on in hexadecimal: 65536 is 0x10000, and
    // 3221225781 is 0xc0000135. Elsewhere an exit status has only eight bits, so 255 is the
    // largest case there.
    const std::vector<Case> cases = {
        {0, std::nullopt},
        {1, "exit status 1"},
        {255, "exit status 255"},
#ifdef _WIN32
        {65535, "exit status 65535"},
        {65536, "exit status 0x10000"},
        {3221225781u, "exit status 0xc0000135"},
#endif
    };
    for (const Case& c : cases) {
        // One spec serves three starts, because running, capturing and starting by hand have to
        // agree on the same end. The ten bytes written before the exit show that output is kept
        // for failing codes too.
        const ProcessSpec spec = standInSpec("interleave:10:10,exit:" + std::to_string(c.code));
        const MaybeError run = runProcess(spec);
        const CapturedOutput captured = captureProcess(spec);
        if (!c.text) {
            EXPECT_EQ(run, std::nullopt);
            EXPECT_EQ(captured.error, std::nullopt);
        } else {
            ASSERT_TRUE(run.has_value()) << c.code;
            EXPECT_EQ(run->text, *c.text);
            // The kind and the number are kept beside the text, so callers can tell a failed child
            // from a failed start without parsing words.
            EXPECT_EQ(run->kind, ErrorKind::exitStatus);
            EXPECT_EQ(run->code, c.code);
            ASSERT_TRUE(captured.error.has_value()) << c.code;
            EXPECT_EQ(captured.error->text, *c.text);
        }
        EXPECT_EQ(captured.output, standin::interleavedOutput(10, 10)) << c.code;

        Result<ChildProcess> child = startProcess(spec);
        ASSERT_TRUE(child.has_value()) << child.error().text;
        EXPECT_EQ(waitForExit(*child, 60000), c.code);
        EXPECT_EQ(waitForExit(*child, 0), c.code);  // the end can be asked for again
    }
}

TEST_F(ProcessTest, AKilledChildEndsAtOnceAndKillingAgainIsHarmless) {
    Result<ChildProcess> child = startProcess(standInSpec("sleep:120000"));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    // An empty result means that the time ran out, not that something failed; the child stays
    // usable and can be waited for again.
    EXPECT_EQ(waitForExit(*child, 100), std::nullopt);  // still running

    // The two stop paths may kill the same child at the same time.
    std::thread other([&child] { killProcess(&*child); });
    killProcess(&*child);
    // The thread holds a reference to child, so it has to end before child can go out of scope.
    other.join();
    EXPECT_EQ(waitForExit(*child, 60000), killedExitCode);
    killProcess(&*child);  // already ended: nothing happens
    EXPECT_EQ(waitForExit(*child, 0), killedExitCode);
    // A null child is accepted and gives no error, so a stop path need not know whether a child
    // was ever started.
    EXPECT_EQ(killProcess(nullptr), std::nullopt);
}

#ifndef _WIN32
TEST_F(ProcessTest, AChildStartsInASessionOfItsOwnWithDefaultSignals) {
    // As the launcher will have them: stop signals blocked for sigwait, broken pipes ignored.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signal);
    sigset_t previousMask;
    // Blocked and ignored signals survive both fork and exec. Unless the runner resets them, the
    // child would be deaf to a polite request to stop and would not end on a broken pipe.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe{};
    sigaction(SIGPIPE, &ignore, &previousPipe);

    const CapturedOutput captured = captureProcess(standInSpec("report-signals"));

    // Restored before the first check, because a failing ASSERT leaves the function and would
    // otherwise hand the changed signals on to later tests.
    sigaction(SIGPIPE, &previousPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_EQ(captured.error, std::nullopt);
    // Empty lists after "blocked:" and "ignored:" mean that none of the settings made above
    // reached the child.
    EXPECT_EQ(captured.output, "session: own\nblocked:\nignored:\n");
}

TEST_F(ProcessTest, AChildEndedByASignalSaysWhichOne) {
    const MaybeError killed = runProcess(standInSpec("raise:9"));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->text, "signal: killed");
    // The text names the signal, while the code stays a number as for other ends: 128 + 9 = 137,
    // the same value that waitForExit gives for a killed child.
    EXPECT_EQ(killed->code, 128u + SIGKILL);
    const CapturedOutput terminated = captureProcess(standInSpec("raise:15"));
    ASSERT_TRUE(terminated.error.has_value());
    EXPECT_EQ(terminated.error->text, "signal: terminated");
}
#endif

// ---------------------------------------------------------------------------------------------
// Refused starts

// "fork/exec <path>: <the system's text for the error's own code>", with that code kept.
void expectRefused(const MaybeError& error, const std::string& path) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ErrorKind::path);
    ASSERT_TRUE(error->inner);
    EXPECT_EQ(error->text, "fork/exec " + path + ": " + systemMessage(error->inner->code));
}

// All ways to start a child have to report a refusal alike, so the same spec goes through
// startProcess, runProcess and captureProcess.
TEST_F(ProcessTest, AMissingProgramOrWorkingFolderRefusesTheStart) {
    const std::string missing = dir_ / (std::string("missing") + programSuffix);
    ProcessSpec spec = standInSpec("record");
    spec.program = missing;
    Result<ChildProcess> started = startProcess(spec);
    ASSERT_FALSE(started.has_value());
    expectRefused(started.error(), missing);
    EXPECT_EQ(started.error().inner->code, fileNotFound);
    expectRefused(runProcess(spec), missing);
    const CapturedOutput captured = captureProcess(spec);
    expectRefused(captured.error, missing);
    EXPECT_EQ(captured.output, "");

    spec = standInSpec("record");
    spec.workingFolder = dir_ / "no-such-folder";
    // The folder is what is missing, yet the text names the program, because the refusal is
    // reported for the start as a whole.
    expectRefused(runProcess(spec), spec.program);
    expectRefused(captureProcess(spec).error, spec.program);
    EXPECT_FALSE(test::fileExists(recordFile()));  // no child ever ran
}

TEST_F(ProcessTest, AFileThatIsNoProgramRefusesTheStart) {
    const std::string text = dir_ / (std::string("notes") + programSuffix);
    test::writeFile(text, "just some words\n");
    // The right to execute is added so that the refusal comes from the content of the file and not
    // from its permissions.
    fs::permissions(fs::path(text), fs::perms::owner_all, fs::perm_options::add);
    ProcessSpec spec;
    spec.program = text;
    expectRefused(runProcess(spec), text);
}

TEST_F(ProcessTest, ABareNameNotFoundThroughPathIsNoStart) {
    const ScopedVariable path("PATH", dir_.path());
    ProcessSpec spec;
    spec.program = "pelluvia-no-such-program";
    Result<ChildProcess> started = startProcess(spec);
    ASSERT_FALSE(started.has_value());
    // The search through PATH fails before any start is tried, so the error is of another kind
    // than the "fork/exec" ones that expectRefused checks.
    EXPECT_NE(started.error().kind, ErrorKind::path);
}

TEST(CollectOutputTest, KeepsEveryByteAcrossPieceBoundaries) {
    constexpr size_t piece = 1024 * 1024;
    // The totals lie at nothing, one byte, and just below, at and just above 1 MiB, where an error
    // of one byte at a boundary would show, and then well beyond three pieces.
    for (size_t total : {size_t(0), size_t(1), piece - 1, piece, piece + 1, 3 * piece + 12345}) {
        std::string source(total, '\0');
        // Letters repeat every 26 bytes, but the pattern moves on by one every 251, so a lost,
        // doubled or moved stretch shows up. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q'
        // where the plain pattern would give 'p'.
        for (size_t i = 0; i < total; ++i) source[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        size_t at = 0;
        size_t call = 0;
        // Reads of uneven sizes, as a pipe gives them.
        const std::string collected = collectOutput([&](char* buffer, size_t size) -> int64_t {
            // Never more than the buffer takes or the source still has. The sizes run 1000, 8919,
            // 16838 and so on, out of step with the piece size. With the source used up this gives
            // 0, which ends the collecting.
            const size_t want = std::min({size, source.size() - at, size_t(1000 + (call++ * 7919) % 70000)});
            std::memcpy(buffer, source.data() + at, want);
            at += want;
            return static_cast<int64_t>(want);
        });
        EXPECT_TRUE(sameBytes(collected, source)) << "total " << total;
    }
    // A negative count stands for a failed read; it ends the collecting like an end of input, here
    // with nothing gathered.
    EXPECT_EQ(collectOutput([](char*, size_t) -> int64_t { return -1; }), "");
}

TEST(ProgramNameTest, BareNamesHoldNoFolder) {
    EXPECT_TRUE(isBareProgramName("cmd", PathStyle::windows));
    // A drive letter alone already names a place, so this is not a name to look for in PATH.
    EXPECT_FALSE(isBareProgramName("C:cmd", PathStyle::windows));
    EXPECT_FALSE(isBareProgramName(R"(bin\cmd)", PathStyle::windows));
    EXPECT_FALSE(isBareProgramName("bin/cmd", PathStyle::windows));
    EXPECT_TRUE(isBareProgramName("xdg-open", PathStyle::posix));
    // On POSIX systems a backslash is an ordinary character of a file name; only a slash makes a
    // path.
    EXPECT_TRUE(isBareProgramName(R"(odd\name)", PathStyle::posix));
    EXPECT_FALSE(isBareProgramName("./xdg-open", PathStyle::posix));
}

}  // namespace
}  // namespace pelluvia
