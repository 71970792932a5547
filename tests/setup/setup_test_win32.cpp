// The Windows setup programs, built over the stand-in runtime, run under Wine as an IT person
// runs them: silently, with the exact command lines they type. What Wine does not enforce (the
// access grants, the firewall rule) is checked through the commands setup.log records.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/port_probe.h"
#include "server/process.h"
#include "tests/e2e/launcher_harness.h"
#include "tests/e2e/processes.h"
#include "tests/stand-ins/stand_in.h"
#include "tests/support/support.h"
#include "tests/support/windows_win32.h"

namespace pelluvia::setup_test {
namespace {

using namespace std::chrono_literals;

constexpr DWORD exitProgramsRunning = 4;
constexpr DWORD exitNoServer = 2;

const std::string serverKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PelluviaServer";
const std::string clientKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PelluviaClient";

std::string distFile(std::string_view name) {
    return joinPath({test::binDir(), SETUP_DIST_DIR, name});
}

bool exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string found;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) found = narrow(path);
    CoTaskMemFree(path);
    return found;
}

struct Shortcut {
    std::string target;
    std::string workingFolder;
    std::string arguments;
};

std::optional<Shortcut> readShortcut(const std::string& path) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
        return std::nullopt;
    }
    std::optional<Shortcut> shortcut;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        if (SUCCEEDED(file->Load(wide(path).c_str(), STGM_READ))) {
            wchar_t text[MAX_PATH * 4];
            Shortcut read;
            if (SUCCEEDED(link->GetPath(text, MAX_PATH * 4, nullptr, SLGP_RAWPATH))) read.target = narrow(text);
            if (SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH * 4))) read.workingFolder = narrow(text);
            if (SUCCEEDED(link->GetArguments(text, MAX_PATH * 4))) read.arguments = narrow(text);
            shortcut = read;
        }
        file->Release();
    }
    link->Release();
    return shortcut;
}

// A text or number of the uninstall entry, in the registry's 64-bit view; none when missing.
std::optional<std::string> registryText(const std::string& key, const std::string& name) {
    wchar_t value[4096];
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, wide(key).c_str(), wide(name).c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                     nullptr, value, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return narrow(value);
}

std::optional<DWORD> registryNumber(const std::string& key, const std::string& name) {
    DWORD value = 0;
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, wide(key).c_str(), wide(name).c_str(),
                     RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &value, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

bool registryKeyExists(const std::string& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(opened);
    return true;
}

struct Finished {
    DWORD exitCode = 0;
    DWORD pid = 0;
    uint64_t created = 0;  // its creation time, as a FILETIME's count
};

// When a process was created, as a FILETIME's count; 0 when that cannot be read.
uint64_t creationTimeOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Starts `program` with exactly this command line (NSIS reads /D= only unquoted and last, so
// nothing may quote its arguments) and waits for it; gives its exit code and process id.
std::optional<Finished> runExactly(const std::string& program, const std::string& arguments) {
    std::wstring commandLine = wide("\"" + program + "\" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "could not start " << program << ": " << systemMessage(GetLastError());
        return std::nullopt;
    }
    std::optional<Finished> finished;
    if (WaitForSingleObject(process.hProcess, 120'000) == WAIT_OBJECT_0) {
        Finished done;
        GetExitCodeProcess(process.hProcess, &done.exitCode);
        done.pid = process.dwProcessId;
        done.created = creationTimeOf(process.hProcess);
        finished = done;
    } else {
        ADD_FAILURE() << program << " " << arguments << " was still running after two minutes";
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return finished;
}

// Runs an NSIS uninstaller. It copies itself to the temporary folder, starts the copy, which does
// the work, and ends at once; this waits for the copy and gives the copy's exit code.
std::optional<DWORD> runUninstaller(const std::string& uninstaller, const std::string& arguments) {
    const std::optional<Finished> first = runExactly(uninstaller, arguments);
    if (!first) return std::nullopt;
    std::vector<HANDLE> copies;
    std::string names;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != first->pid) continue;
        const HANDLE copy = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!copy) continue;
        // Wine soon gives an ended process's id to a new one: a process that an earlier holder of
        // the uninstaller's id started (a program of the test that left a child) is older than it.
        if (creationTimeOf(copy) < first->created) {
            CloseHandle(copy);
            continue;
        }
        copies.push_back(copy);
        names += " " + narrow(entry.szExeFile);
    }
    CloseHandle(snapshot);
    if (copies.size() != 1) {
        ADD_FAILURE() << "the uninstaller started " << copies.size() << " copies of itself, expected 1:" << names;
        for (HANDLE copy : copies) CloseHandle(copy);
        return std::nullopt;
    }
    std::optional<DWORD> exitCode;
    if (WaitForSingleObject(copies[0], 120'000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(copies[0], &code);
        exitCode = code;
    } else {
        ADD_FAILURE() << "the uninstaller was still running after two minutes";
    }
    CloseHandle(copies[0]);
    return exitCode;
}

// The messages of setup.log (the time stamps checked and removed), and whether one is there.
std::vector<std::string> logOf(const std::string& path) {
    return e2e::logMessages(test::readFile(path));
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of the last run, from the last one that starts with `firstLine` on.
std::vector<std::string> lastRunOf(const std::vector<std::string>& lines, const std::string& firstLine) {
    const auto first = std::find_if(lines.rbegin(), lines.rend(),
                                    [&](const std::string& line) { return line.starts_with(firstLine); });
    return first == lines.rend() ? std::vector<std::string>() : std::vector<std::string>(std::prev(first.base()), lines.end());
}

// The command `commandLine` is logged as run, and exit code 0 right after it.
void expectCommandLogged(const std::vector<std::string>& lines, const std::string& setupName,
                         const std::string& commandLine) {
    const auto run = std::find(lines.begin(), lines.end(), setupName + ": run: " + commandLine);
    ASSERT_NE(run, lines.end()) << "not logged: " << commandLine;
    ASSERT_NE(run + 1, lines.end());
    EXPECT_EQ(*(run + 1), setupName + ": exit code: 0");
}

// The commands the log says were run, in order.
std::vector<std::string> commandsOf(const std::vector<std::string>& lines, const std::string& setupName) {
    std::vector<std::string> commands;
    const std::string prefix = setupName + ": run: ";
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) commands.push_back(line.substr(prefix.size()));
    }
    return commands;
}

// The entries of an installed manifest (UTF-16LE, CR LF).
std::vector<std::string> manifestOf(const std::string& installDir) {
    const std::string bytes = test::readFile(joinPath({installDir, "install-manifest.txt"}));
    std::wstring text(bytes.size() / 2, L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    std::vector<std::string> entries;
    for (std::string& line : test::splitLines(narrow(text))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        entries.push_back(line);
    }
    return entries;
}

std::string systemFolder() {
    wchar_t folder[MAX_PATH];
    GetSystemDirectoryW(folder, MAX_PATH);
    return narrow(folder);
}

std::string icacls(const std::string& arguments) {
    return "\"" + systemFolder() + "\\icacls.exe\" " + arguments;
}
std::string netsh(const std::string& arguments) {
    return "\"" + systemFolder() + "\\netsh.exe\" " + arguments;
}

// The commands that give a folder the rights of C:\Program Files: Administrators own all of it,
// nothing inherited from its parent, SYSTEM and Administrators full control and `others`.
std::vector<std::string> folderRightsCommands(const std::string& folder, const std::string& others) {
    return {icacls("\"" + folder + "\" /setowner *S-1-5-32-544 /T /L /C /Q"),
            icacls("\"" + folder + "\" /reset /T /L /C /Q"),
            icacls("\"" + folder + "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F " + others +
                   " /L /Q")};
}

const std::string privateRule = "name=\"Pelluvia Server (web, TCP 8080)\"";
const std::string publicRule = "name=\"Pelluvia Server (web, TCP 8080, public networks, local subnet)\"";

// The files of a folder and everything in it, relative to it, with their contents; sorted.
std::vector<std::pair<std::string, std::string>> filesIn(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW entry;
        const HANDLE search = FindFirstFileW(wide(joinPath({folder, relative, "*"})).c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            const std::string name = narrow(entry.cFileName);
            if (name == "." || name == "..") continue;
            const std::string path = relative.empty() ? name : relative + "\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                pending.push_back(path);
            } else {
                found.emplace_back(path, test::readFile(joinPath({folder, path})));
            }
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Adds entries to an installed manifest (UTF-16LE, CR LF), as an earlier version's would list them.
void addToManifest(const std::string& installDir, const std::vector<std::string>& entries) {
    const std::string manifest = joinPath({installDir, "install-manifest.txt"});
    std::string bytes = test::readFile(manifest);
    for (const std::string& entry : entries) {
        const std::wstring line = wide(entry + "\r\n");
        bytes.append(reinterpret_cast<const char*>(line.data()), line.size() * sizeof(wchar_t));
    }
    test::writeFile(manifest, bytes);
}

// A Unix program run from this Windows program: Wine starts it detached, without a handle.
void startUnixProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::string commandLine = program;
    for (const std::string& argument : arguments) commandLine += " \"" + argument + "\"";
    std::wstring line = wide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide("Z:" + program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "could not start " << program << ": " << systemMessage(GetLastError());
        return;
    }
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
}

// The Unix path of a Windows path, through Wine's own conversion.
std::string unixPath(const std::string& path) {
    using UnixFileName = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!convert) return {};
    char* converted = convert(wide(path).c_str());
    if (!converted) return {};
    std::string found = converted;
    HeapFree(GetProcessHeap(), 0, converted);
    return found;
}

bool isLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A Unix symbolic link to a folder, as another account could put a junction or link there on
// Windows; Wine shows it as a folder with FILE_ATTRIBUTE_REPARSE_POINT. Removed with the test.
class PlantedLink {
public:
    PlantedLink(const std::string& link, const std::string& target) : link_(link) {
        const std::string unixTarget = unixPath(target);
        const std::string folder = parentPath(link);
        unixLink_ = unixPath(folder) + "/" + link.substr(folder.size() + 1);
        startUnixProgram("/bin/ln", {"-s", unixTarget, unixLink_});
        for (int tries = 0; tries < 200 && !isLink(link_); ++tries) std::this_thread::sleep_for(50ms);
        if (!isLink(link_)) ADD_FAILURE() << "could not plant the link " << link_;
    }
    ~PlantedLink() {
        startUnixProgram("/bin/rm", {"-f", unixLink_});
        for (int tries = 0; tries < 200 && GetFileAttributesW(wide(link_).c_str()) != INVALID_FILE_ATTRIBUTES; ++tries) {
            std::this_thread::sleep_for(50ms);
        }
    }
    PlantedLink(const PlantedLink&) = delete;
    PlantedLink& operator=(const PlantedLink&) = delete;

private:
    std::string link_;
    std::string unixLink_;
};

// One test's install folders (paths with blanks and letters outside ASCII) and a data folder
// of its own through ProgramData, which both the setups and the launcher read.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::setVariable("ProgramData", programData());
    }

    void TearDown() override {
        // A failed test shows what the setups did, before the clean-up below deletes it.
        if (HasFailure() && exists(setupLog())) std::cerr << "---- " << setupLog() << "\n" << test::readFile(setupLog());
        e2e::killProcessesIn(temp_.path());
        // Whatever the test left installed goes, so the next test starts clean.
        for (const std::string& dir : {serverDir(), clientDir()}) {
            const std::string uninstaller = joinPath({dir, "uninstall.exe"});
            if (exists(uninstaller)) (void)runUninstaller(uninstaller, "/S /DELETEDATA");
        }
    }

    std::string serverDir() const { return temp_ / "\u00C9cole Saint-Exup\u00E9ry\\Pelluvia Server"; }
    std::string clientDir() const { return temp_ / "Logiciels \u00E9cole\\Pelluvia Client"; }
    std::string programData() const { return temp_ / "Program Data"; }
    std::string dataFolder() const { return joinPath({programData(), "PelluviaERP"}); }
    std::string setupLog() const { return joinPath({dataFolder(), "logs", "setup.log"}); }
    std::string backupsFolder() const { return joinPath({dataFolder(), "backups"}); }
    std::string copyFolderFile() const { return joinPath({dataFolder(), "backup-folder.txt"}); }
    std::string temp(std::string_view name) const { return temp_ / name; }

    std::optional<DWORD> installServer(const std::string& switches = "/S") {
        const std::optional<Finished> done =
            runExactly(distFile("PelluviaServer-Setup.exe"), switches + " /D=" + serverDir());
        return done ? std::optional<DWORD>(done->exitCode) : std::nullopt;
    }
    std::optional<DWORD> uninstallServer(const std::string& switches = "/S") {
        return runUninstaller(joinPath({serverDir(), "uninstall.exe"}), switches);
    }
    // The installed pelluvia-backup with `arguments`: what it printed, and its error (exit code).
    CapturedOutput runInstalledBackupTool(const std::vector<std::string>& arguments) const {
        ProcessSpec spec;
        spec.program = joinPath({serverDir(), "pelluvia-backup.exe"});
        spec.arguments = arguments;
        return captureProcessWithin(spec, 60'000);
    }
    std::optional<DWORD> installClient(const std::string& switches) {
        const std::optional<Finished> done =
            runExactly(distFile("PelluviaClient-Setup.exe"), switches + " /D=" + clientDir());
        return done ? std::optional<DWORD>(done->exitCode) : std::nullopt;
    }

    static std::string startup(std::string_view name) { return joinPath({knownFolder(FOLDERID_CommonStartup), name}); }
    static std::string programs(std::string_view name) { return joinPath({knownFolder(FOLDERID_CommonPrograms), name}); }
    static std::string desktop(std::string_view name) { return joinPath({knownFolder(FOLDERID_PublicDesktop), name}); }

private:
    test::TempDir temp_;
};

// ---------------------------------------------------------------------------------------------
// The server's setup.

TEST_F(SetupTest, ServerInstallLaysOutTheFolderDataShortcutsEntryAndLog) {
    ASSERT_EQ(installServer(), 0u);

    const std::string dir = serverDir();
    for (std::string_view file : {"pelluvia-launcher.exe", "pelluvia-backup.exe", "uninstall.exe",
                                  "runtime\\mysql\\bin\\mysqld.exe",
                                  "runtime\\mysql\\bin\\mysql.exe", "runtime\\mysql\\bin\\mysqladmin.exe",
                                  "runtime\\mysql\\bin\\mysql_install_db.exe", "runtime\\mysql\\share\\errmsg.sys",
                                  "runtime\\php\\php.exe", "runtime\\php\\php.ini", "app\\index.php",
                                  "app\\common.php", "app\\install\\index.php"}) {
        EXPECT_TRUE(exists(joinPath({dir, file}))) << file;
    }
    // The programs go in stripped: far smaller than the build's own.
    for (std::string_view program : {"pelluvia-launcher", "pelluvia-backup"}) {
        EXPECT_LT(test::readFile(joinPath({dir, std::string(program) + ".exe"})).size(),
                  test::readFile(test::programPath(program)).size() / 2)
            << program;
    }
    EXPECT_TRUE(dirExists(joinPath({dataFolder(), "logs"})));
    EXPECT_TRUE(dirExists(backupsFolder()));
    // Without /BACKUPTO= no folder is named, yet the file is there, with its own rights (below),
    // so that no other account can make one name a folder.
    EXPECT_EQ(test::readFile(copyFolderFile()), "");

    const std::string launcher = joinPath({dir, "pelluvia-launcher.exe"});
    const std::optional<Shortcut> atStartup = readShortcut(startup("Pelluvia Server.lnk"));
    ASSERT_TRUE(atStartup);
    EXPECT_EQ(atStartup->target, launcher);
    EXPECT_EQ(atStartup->workingFolder, dir);
    EXPECT_EQ(atStartup->arguments, "");
    const std::optional<Shortcut> inMenu = readShortcut(programs("Pelluvia Server.lnk"));
    ASSERT_TRUE(inMenu);
    EXPECT_EQ(inMenu->target, launcher);
    const std::optional<Shortcut> toData = readShortcut(programs("Pelluvia Server data and logs.lnk"));
    ASSERT_TRUE(toData);
    EXPECT_EQ(toData->target, dataFolder());
    const std::optional<Shortcut> toBackups = readShortcut(programs("Pelluvia Server backups.lnk"));
    ASSERT_TRUE(toBackups);
    EXPECT_EQ(toBackups->target, backupsFolder());

    // The installed tool finds the folders the setup made, without a running server.
    const CapturedOutput toolOutput = runInstalledBackupTool({"list"});
    EXPECT_FALSE(toolOutput.error) << toolOutput.output;
    EXPECT_EQ(toolOutput.output, "Backups in " + backupsFolder() + ":\n  (none yet)\n");

    EXPECT_EQ(registryText(serverKey, "DisplayName"), "Pelluvia Server");
    EXPECT_EQ(registryText(serverKey, "DisplayVersion"), PELLUVIA_VERSION);
    EXPECT_EQ(registryText(serverKey, "Publisher"), "Pelluvia");
    EXPECT_EQ(registryText(serverKey, "InstallLocation"), dir);
    EXPECT_EQ(registryText(serverKey, "DisplayIcon"), launcher + ",0");
    EXPECT_EQ(registryText(serverKey, "UninstallString"), "\"" + dir + "\\uninstall.exe\"");
    EXPECT_EQ(registryText(serverKey, "QuietUninstallString"), "\"" + dir + "\\uninstall.exe\" /S");
    EXPECT_EQ(registryNumber(serverKey, "NoModify"), 1u);
    EXPECT_EQ(registryNumber(serverKey, "NoRepair"), 1u);
    const std::optional<DWORD> size = registryNumber(serverKey, "EstimatedSize");
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 0u);

    // The manifest lists every file installed, and nothing else, and the folders.
    std::vector<std::string> installed;
    for (const auto& [file, content] : filesIn(dir)) installed.push_back(file);
    std::vector<std::string> listed;
    for (const std::string& entry : manifestOf(dir)) {
        if (entry.ends_with("\\")) {
            EXPECT_TRUE(dirExists(joinPath({dir, entry}))) << entry;
        } else {
            listed.push_back(entry);
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, installed);
    EXPECT_TRUE(hasLine(manifestOf(dir), "runtime\\php\\ext\\")) << "an empty folder is not listed";

    // What Wine does not enforce, as the commands that did it, in this order: the install
    // folder's rights before its files, the data folder's, the copy-folder file's (only
    // administrators may change it), the firewall rules.
    const std::vector<std::string> log = logOf(setupLog());
    EXPECT_EQ(log.front(), "server setup: install of version " PELLUVIA_VERSION " into " + dir + " begins");
    std::vector<std::string> commands = folderRightsCommands(dir, "*S-1-5-32-545:(OI)(CI)RX");
    for (const std::string& command : folderRightsCommands(dataFolder(), "*S-1-5-11:(OI)(CI)M")) {
        commands.push_back(command);
    }
    commands.push_back(icacls("\"" + copyFolderFile() + "\" /setowner *S-1-5-32-544 /L /Q"));
    commands.push_back(icacls("\"" + copyFolderFile() +
                              "\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F *S-1-5-11:R /L /Q"));
    for (const std::string& rule : {privateRule, publicRule}) {
        commands.push_back(netsh("advfirewall firewall delete rule " + rule));
    }
    commands.push_back(netsh("advfirewall firewall add rule " + privateRule +
                             " dir=in action=allow protocol=TCP localport=8080 profile=private,domain"));
    commands.push_back(netsh("advfirewall firewall add rule " + publicRule +
                             " dir=in action=allow protocol=TCP localport=8080 profile=public remoteip=localsubnet"));
    EXPECT_EQ(commandsOf(log, "server setup"), commands);
    for (const std::string& command : commands) expectCommandLogged(log, "server setup", command);
    const auto filesInstalled = std::find(log.begin(), log.end(),
                                          "server setup: files installed in " + dir + ", listed in " + dir +
                                              "\\install-manifest.txt");
    ASSERT_NE(filesInstalled, log.end());
    EXPECT_LT(std::find(log.begin(), log.end(), "server setup: run: " + commands[2]), filesInstalled);
    EXPECT_TRUE(hasLine(log, "server setup: backups are not copied to another folder (" + copyFolderFile() +
                                 " names none)"));
    EXPECT_EQ(log.back(), "server setup: finished");
}

TEST_F(SetupTest, ServerBackupToSwitchNamesTheCopyFolderAndAReinstallWithoutItKeepsIt) {
    // A backup already in the copy folder, for the installed tool to find through the file.
    const std::string copyFolder = temp("Sauvegardes \u00E9cole");
    const std::string planted = "pelluvia-2026-11-30_221500.sql.gz";
    test::writeFile(joinPath({copyFolder, planted}), "planted");
    const std::string notepad = "\xEF\xBB\xBF" "E:\\Pelluvia backups\r\n";  // as Notepad saves it by hand
    struct Step {
        std::string switches;     // after /S
        std::string handWritten;  // put into the file before this install, when not empty
        std::string fileBytes;    // what backup-folder.txt holds afterwards
        std::string logged;       // the folder the log names; empty: none
    };
    const Step steps[] = {
        // The whole switch quoted: blanks and letters outside ASCII, written as UTF-8.
        {"\"/BACKUPTO=" + copyFolder + "\"", "", copyFolder, copyFolder},
        // Left out: the folder chosen before stays.
        {"/NOAUTOSTART", "", copyFolder, copyFolder},
        // Lower case, the value quoted after the '=', blanks kept as typed (the launcher trims).
        {"/backupto=\"  \\\\nas\\\u00E9cole\\pelluvia \"", "", "  \\\\nas\\\u00E9cole\\pelluvia ",
         "\\\\nas\\\u00E9cole\\pelluvia"},
        // A file written by hand is kept byte for byte.
        {"", notepad, notepad, "E:\\Pelluvia backups"},
        // Empty: no copy from now on.
        {"/BACKUPTO=", "", "", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.switches);
        if (!step.handWritten.empty()) test::writeFile(copyFolderFile(), step.handWritten);
        ASSERT_EQ(installServer("/S " + step.switches), 0u);
        EXPECT_EQ(test::readFile(copyFolderFile()), step.fileBytes);
        const std::vector<std::string> log = lastRunOf(logOf(setupLog()), "server setup: install of");
        EXPECT_TRUE(hasLine(log, step.logged.empty() ? "server setup: backups are not copied to another folder (" +
                                                           copyFolderFile() + " names none)"
                                                     : "server setup: backups are also copied to " + step.logged +
                                                           " (written to " + copyFolderFile() + ")"))
            << test::readFile(setupLog());
        // Made anew with its rights each time.
        expectCommandLogged(log, "server setup",
                            icacls("\"" + copyFolderFile() +
                                   "\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F *S-1-5-11:R /L /Q"));
        if (step.fileBytes == copyFolder) {
            // The launcher's own reading of the file finds the folder.
            const CapturedOutput listed = runInstalledBackupTool({"list"});
            EXPECT_FALSE(listed.error) << listed.output;
            EXPECT_NE(listed.output.find("\nBackups in " + copyFolder + ":\n  2026-11-30 22:15:00"), std::string::npos)
                << listed.output;
            EXPECT_NE(listed.output.find(planted), std::string::npos) << listed.output;
        }
    }
}

TEST_F(SetupTest, ServerUpgradeReplacesWhatWasInstalledAndKeepsRunTimeFilesAndTheData) {
    ASSERT_EQ(installServer(), 0u);
    const std::string dir = serverDir();
    // Files of the earlier version that this one does not bring, as its manifest lists them.
    test::writeFile(joinPath({dir, "app", "old-page.php"}), "<?php // of the earlier version\n");
    test::writeFile(joinPath({dir, "runtime", "php", "ext", "old.dll"}), "earlier");
    addToManifest(dir, {"app\\old-page.php", "runtime\\php\\ext\\old.dll"});
    // Wine's menu builder may still read the shortcuts' icon from the launcher for a moment.
    const std::string launcher = joinPath({dir, "pelluvia-launcher.exe"});
    for (int tries = 0; tries < 100 && writeWholeFile(launcher, "earlier launcher"); ++tries) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(test::readFile(launcher), "earlier launcher");
    // Files the application wrote into its folder while it ran.
    const std::vector<std::pair<std::string, std::string>> runTimeFiles = {
        {"app\\config\\settings.php", "<?php $school = 'Saint-Exup\u00E9ry';\n"},
        {"app\\uploads\\photo.jpg", "a pupil's photo"},
    };
    for (const auto& [file, content] : runTimeFiles) test::writeFile(joinPath({dir, file}), content);
    const std::string database = joinPath({dataFolder(), "data", "mysql", "db.opt"});
    test::writeFile(database, "the school's data");

    ASSERT_EQ(installServer(), 0u);
    EXPECT_FALSE(exists(joinPath({dir, "app", "old-page.php"})));
    EXPECT_FALSE(exists(joinPath({dir, "runtime", "php", "ext", "old.dll"})));
    for (const auto& [file, content] : runTimeFiles) EXPECT_EQ(test::readFile(joinPath({dir, file})), content);
    EXPECT_TRUE(exists(joinPath({dir, "app", "index.php"})));
    EXPECT_NE(test::readFile(launcher), "earlier launcher");
    EXPECT_EQ(test::readFile(database), "the school's data");
    EXPECT_TRUE(exists(startup("Pelluvia Server.lnk")));

    // /NOAUTOSTART leaves the Startup shortcut out, and takes away the one made before.
    ASSERT_EQ(installServer("/S /NOAUTOSTART"), 0u);
    EXPECT_FALSE(exists(startup("Pelluvia Server.lnk")));
    EXPECT_TRUE(exists(programs("Pelluvia Server.lnk")));
    EXPECT_EQ(test::readFile(database), "the school's data");

    // Each run appends to the one log.
    int installs = 0;
    for (const std::string& line : logOf(setupLog())) installs += line.starts_with("server setup: install of") ? 1 : 0;
    EXPECT_EQ(installs, 3);

    // The uninstall removes what was installed; the run-time files stay, /DELETEDATA or not.
    ASSERT_EQ(uninstallServer("/S /DELETEDATA"), 0u);
    EXPECT_EQ(filesIn(dir), runTimeFiles);
    EXPECT_FALSE(exists(dataFolder()));
}

// The installed launcher over the stand-ins, with a browser stand-in first on PATH.
class InstalledLauncher {
public:
    InstalledLauncher(const std::string& installDir, const std::string& scratch)
        : launcher_(joinPath({installDir, "pelluvia-launcher.exe"})),
          records_(joinPath({scratch, "records.txt"})),
          output_(joinPath({scratch, "console.txt"})) {
        const std::string browser = joinPath({scratch, "browser"});
        test::copyFile(test::programPath("pelluvia-stand-in"), joinPath({browser, "cmd.exe"}));
        static const std::optional<std::string> path = getEnvironmentVariable("PATH");
        test::setVariable("PATH", browser + ";" + path.value_or(""));
        test::setVariable(standin::recordVariable, records_);
        browserStartsBefore_ = records("cmd").size();
        Result<File> output = openForAppend(output_);
        if (!output) {
            ADD_FAILURE() << output.error().text;
            return;
        }
        outputFile_ = std::move(*output);
        ProcessSpec spec;
        spec.program = launcher_;
        spec.outputFile = &*outputFile_;
        Result<ChildProcess> started = startProcess(spec);
        if (!started) {
            ADD_FAILURE() << "the installed launcher did not start: " << started.error().text;
            return;
        }
        process_ = std::move(*started);
    }
    ~InstalledLauncher() {
        if (process_) {
            (void)killProcess(&*process_);
            (void)pelluvia::waitForExit(*process_, 10'000);
        }
    }

    std::vector<standin::Record> records(std::string_view name) const {
        Result<std::string> text = readWholeFile(records_);
        std::vector<standin::Record> chosen;
        for (standin::Record& record : standin::parseRecords(text ? *text : std::string())) {
            if (e2e::programBaseName(record.program) == name) chosen.push_back(std::move(record));
        }
        return chosen;
    }

    // Up and running: it has opened the application through the browser helper.
    bool waitUntilRunning() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (records("cmd").size() <= browserStartsBefore_) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        // A moment for the console control handler, registered right after.
        std::this_thread::sleep_for(500ms);
        return process_ && !pelluvia::waitForExit(*process_, 0);
    }

    // The launcher has ended by itself within a minute.
    bool waitUntilEnded() {
        if (!process_ || !pelluvia::waitForExit(*process_, 60'000)) return false;
        process_.reset();
        return true;
    }

    // Ctrl+C, as the person at the console gives it; the exit status.
    std::optional<uint32_t> stopWithConsoleEvent() {
        if (!process_ || !e2e::sendConsoleEvent(process_->pid(), launcher_, SIGINT)) return std::nullopt;
        std::optional<uint32_t> status = pelluvia::waitForExit(*process_, 60'000);
        if (status) process_.reset();
        return status;
    }

    std::string output() const { return test::readFile(output_); }

private:
    std::string launcher_;
    std::string records_;
    std::string output_;
    std::optional<File> outputFile_;
    std::optional<ChildProcess> process_;
    size_t browserStartsBefore_ = 0;
};

TEST_F(SetupTest, ServerInstalledLauncherRunsIsProtectedFromSetupAndKeepsItsDataOverAnUninstall) {
    ASSERT_EQ(installServer(), 0u);
    const std::string dir = serverDir();
    const std::string marker = joinPath({dir, "app", "marker.txt"});
    test::writeFile(marker, "still here");

    {
        SCOPED_TRACE("first run of the installed launcher");
        InstalledLauncher launcher(dir, temp("run-1"));
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        ASSERT_EQ(launcher.records("mysql_install_db").size(), 1u) << "not a first run";
        const std::vector<standin::Record> servers = launcher.records("mysqld");
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].program, joinPath({dir, "runtime", "mysql", "bin", "mysqld.exe"}));

        // Neither an install nor an uninstall touches the folder while its programs run.
        EXPECT_EQ(installServer(), exitProgramsRunning);
        EXPECT_EQ(test::readFile(marker), "still here");
        EXPECT_EQ(uninstallServer(), exitProgramsRunning);
        EXPECT_TRUE(exists(joinPath({dir, "pelluvia-launcher.exe"})));
        EXPECT_TRUE(registryKeyExists(serverKey));
        const std::vector<std::string> log = logOf(setupLog());
        EXPECT_TRUE(hasLine(log, "server setup: refused: " + joinPath({dir, "pelluvia-launcher.exe"}) + " is running"));

        EXPECT_EQ(launcher.stopWithConsoleEvent(), 0u) << launcher.output();
        EXPECT_EQ(launcher.records("mysqladmin").size(), 1u) << "the database server was not asked to stop";
    }

    // A backup the launcher took, and the copy folder chosen at the install: the school's data.
    const std::string backup = joinPath({backupsFolder(), "pelluvia-2026-12-01_100000.sql.gz"});
    test::writeFile(backup, "a backup");
    test::writeFile(copyFolderFile(), "E:\\Pelluvia backups");

    {
        SCOPED_TRACE("uninstall: the programs go, the data stays");
        ASSERT_EQ(uninstallServer(), 0u);
        // The file written into the folder stays, and the uninstaller says where.
        EXPECT_EQ(filesIn(dir), (std::vector<std::pair<std::string, std::string>>{{"app\\marker.txt", "still here"}}));
        EXPECT_FALSE(exists(startup("Pelluvia Server.lnk")));
        EXPECT_FALSE(exists(programs("Pelluvia Server.lnk")));
        EXPECT_FALSE(exists(programs("Pelluvia Server data and logs.lnk")));
        EXPECT_FALSE(exists(programs("Pelluvia Server backups.lnk")));
        EXPECT_FALSE(registryKeyExists(serverKey));
        EXPECT_TRUE(dirExists(joinPath({dataFolder(), "data", "mysql"})));
        EXPECT_EQ(test::readFile(backup), "a backup");
        EXPECT_EQ(test::readFile(copyFolderFile()), "E:\\Pelluvia backups");
        const std::vector<std::string> log = logOf(setupLog());
        for (const std::string& rule : {privateRule, publicRule}) {
            expectCommandLogged(log, "server setup", netsh("advfirewall firewall delete rule " + rule));
        }
        EXPECT_TRUE(hasLine(log, "server setup: files that were not installed by the setup stay in " + dir));
        EXPECT_EQ(log.back(), "server setup: finished; the school's data stays in " + dataFolder());
        // A folder with other files takes no new install: the person moves them away first.
        ASSERT_TRUE(DeleteFileW(wide(marker).c_str()));
        ASSERT_TRUE(RemoveDirectoryW(wide(joinPath({dir, "app"})).c_str()));
    }

    {
        SCOPED_TRACE("a reinstall finds the data again");
        ASSERT_EQ(installServer("/S /NOAUTOSTART"), 0u);
        EXPECT_EQ(test::readFile(copyFolderFile()), "E:\\Pelluvia backups");
        InstalledLauncher launcher(dir, temp("run-2"));
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        EXPECT_EQ(launcher.records("mysql_install_db").size(), 0u) << "a first run again";
        EXPECT_EQ(launcher.stopWithConsoleEvent(), 0u) << launcher.output();
    }

    {
        SCOPED_TRACE("uninstall with /DELETEDATA");
        ASSERT_EQ(uninstallServer("/S /DELETEDATA"), 0u);
        EXPECT_FALSE(exists(dir));
        EXPECT_FALSE(exists(dataFolder()));
        EXPECT_FALSE(registryKeyExists(serverKey));
    }
}

// ---------------------------------------------------------------------------------------------
// The server as the Windows service PelluviaServer.

const std::wstring serviceName = L"PelluviaServer";

// The service's handle with `access`, closed when it goes; empty when the service is not there.
class ServiceHandle {
public:
    explicit ServiceHandle(DWORD access) {
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager_ != nullptr) service_ = ::OpenServiceW(manager_, serviceName.c_str(), access);
    }
    ~ServiceHandle() {
        if (service_ != nullptr) CloseServiceHandle(service_);
        if (manager_ != nullptr) CloseServiceHandle(manager_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return service_; }

private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

std::optional<SERVICE_STATUS> serviceStatus() {
    ServiceHandle service(SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (service.get() == nullptr || !QueryServiceStatus(service.get(), &status)) return std::nullopt;
    return status;
}

// The service's configuration of `level` (QueryServiceConfig2W) as raw bytes.
std::vector<uint8_t> serviceConfig2(DWORD level) {
    ServiceHandle service(SERVICE_QUERY_CONFIG);
    std::vector<uint8_t> buffer(8192);
    DWORD needed = 0;
    if (service.get() == nullptr ||
        !QueryServiceConfig2W(service.get(), level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
        return {};
    }
    return buffer;
}

bool port8080Answers() {
    return pelluvia::waitForPort("127.0.0.1:8080", 300ms);
}

// The service's launcher log (the service keeps its data in the system's ProgramData folder);
// "" before the service has written one.
std::string serviceLauncherLog() {
    const Result<std::string> text =
        readWholeFile(joinPath({knownFolder(FOLDERID_ProgramData), "PelluviaERP", "logs", "launcher.log"}));
    return text ? *text : std::string();
}

// Another program's listener on 127.0.0.1:`port`, for as long as the value lives.
class HeldPort {
public:
    explicit HeldPort(uint16_t port) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        started_ = true;
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket_ != INVALID_SOCKET &&
            (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 16) != 0)) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    ~HeldPort() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held() const { return socket_ != INVALID_SOCKET; }

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
};

// Follows the service's start for up to a minute: START_PENDING with the wait hint and no
// controls, RUNNING only once port 8080 answers, then accepting stop and preshutdown.
void expectRunningOnceTheApplicationAnswers(size_t logBefore) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < deadline) {
        const std::optional<SERVICE_STATUS> status = serviceStatus();
        ASSERT_TRUE(status);
        ASSERT_NE(status->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
            << "the service ended: exit code " << status->dwWin32ExitCode << "/" << status->dwServiceSpecificExitCode
            << "\n" << serviceLauncherLog().substr(logBefore);
        if (status->dwCurrentState == SERVICE_START_PENDING) {
            EXPECT_EQ(status->dwWaitHint, 10000u);
            EXPECT_EQ(status->dwControlsAccepted, 0u);
        }
        running = status->dwCurrentState == SERVICE_RUNNING;
        if (running) {
            EXPECT_TRUE(port8080Answers()) << "RUNNING before the application answers";
            EXPECT_EQ(status->dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN));
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running);
}

// Waits up to two minutes for the service to report SERVICE_STOPPED; its last status.
std::optional<SERVICE_STATUS> waitUntilServiceStopped() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::optional<SERVICE_STATUS> status = serviceStatus();
    while (status && status->dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        status = serviceStatus();
    }
    return status;
}

class ServiceSetupTest : public SetupTest {
protected:
    void TearDown() override {
        SetupTest::TearDown();
        // A service left behind would start with every later run of Wine's service manager.
        if (serviceStatus()) {
            (void)runExactly(systemFolder() + "\\net.exe", "stop PelluviaServer");
            (void)runExactly(systemFolder() + "\\sc.exe", "delete PelluviaServer");
        }
    }
};

TEST_F(ServiceSetupTest, ServiceInstallRunsTheServiceUntilTheUninstallStopsAndDeletesIt) {
    const size_t logBefore = serviceLauncherLog().size();
    // First at sign-in, as every earlier version installed it; /SERVICE then switches over.
    ASSERT_EQ(installServer("/S"), 0u);
    ASSERT_TRUE(exists(startup("Pelluvia Server.lnk")));
    EXPECT_EQ(registryText(serverKey, "StartMode"), "signin");
    EXPECT_FALSE(serviceStatus().has_value());
    ASSERT_EQ(installServer("/S /SERVICE"), 0u);
    const std::string dir = serverDir();

    {
        SCOPED_TRACE("the service as the service manager has it");
        ServiceHandle service(SERVICE_QUERY_CONFIG);
        ASSERT_NE(service.get(), nullptr);
        std::vector<uint8_t> buffer(8192);
        DWORD needed = 0;
        ASSERT_TRUE(QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                        static_cast<DWORD>(buffer.size()), &needed));
        const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(config->dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(narrow(config->lpServiceStartName), "NT SERVICE\\PelluviaServer");
        EXPECT_EQ(narrow(config->lpBinaryPathName), "\"" + joinPath({dir, "pelluvia-launcher.exe"}) + "\" --service");
        EXPECT_EQ(narrow(config->lpDisplayName), "Pelluvia Server");

        // Wine's service manager does not hand the failure actions back (the command that set
        // them is checked in the log below); Windows does.
        const std::vector<uint8_t> failure = serviceConfig2(SERVICE_CONFIG_FAILURE_ACTIONS);
        const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure.data());
        if (!failure.empty() && actions->cActions != 0) {
            EXPECT_EQ(actions->dwResetPeriod, 86400u);
            ASSERT_EQ(actions->cActions, 3u);
            EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
            EXPECT_EQ(actions->lpsaActions[0].Delay, 10000u);
            EXPECT_EQ(actions->lpsaActions[1].Type, SC_ACTION_RESTART);
            EXPECT_EQ(actions->lpsaActions[1].Delay, 10000u);
            EXPECT_EQ(actions->lpsaActions[2].Type, SC_ACTION_NONE);
        }

        // Wine's service manager hands the description back garbled; the service's registry key
        // holds it on both systems.
        EXPECT_EQ(registryText("SYSTEM\\CurrentControlSet\\Services\\PelluviaServer", "Description"),
                  "Runs the Pelluvia database server and web server of the school on this computer, whoever is "
                  "signed in. Stopping it stops Pelluvia for everyone.");

        const std::vector<uint8_t> preshutdown = serviceConfig2(SERVICE_CONFIG_PRESHUTDOWN_INFO);
        ASSERT_FALSE(preshutdown.empty());
        EXPECT_EQ(reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(preshutdown.data())->dwPreshutdownTimeout, 180000u);

        const std::vector<std::string> log = logOf(setupLog());
        const std::string sc = "\"" + systemFolder() + "\\sc.exe\" ";
        expectCommandLogged(log, "server setup",
                            sc + "create PelluviaServer binPath= \"\\\"" + joinPath({dir, "pelluvia-launcher.exe"}) +
                                "\\\" --service\" obj= \"NT SERVICE\\PelluviaServer\" start= auto DisplayName= \"Pelluvia Server\"");
        expectCommandLogged(log, "server setup",
                            sc + "failure PelluviaServer reset= 86400 actions= restart/10000/restart/10000/\"\"/0");
        EXPECT_TRUE(hasLine(log, "server setup: description of the service PelluviaServer set: exit code: 0"));
        EXPECT_TRUE(hasLine(log, "server setup: preshutdown time-out of the service PelluviaServer set to 180000 ms: exit code: 0"));
        expectCommandLogged(log, "server setup", icacls("\"" + dataFolder() + "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
                                                        "*S-1-5-32-544:(OI)(CI)F \"NT SERVICE\\PelluviaServer:(OI)(CI)M\" /L /Q"));
        // net start prints its output before the exit code: the command is the last one run.
        EXPECT_EQ(commandsOf(log, "server setup").back(), "\"" + systemFolder() + "\\net.exe\" start PelluviaServer");
        EXPECT_FALSE(exists(startup("Pelluvia Server.lnk")));
        EXPECT_TRUE(exists(desktop("Pelluvia.lnk")));
        EXPECT_EQ(registryText(serverKey, "StartMode"), "service");
    }

    {
        SCOPED_TRACE("running only once 8080 answers");
        expectRunningOnceTheApplicationAnswers(logBefore);
    }

    {
        SCOPED_TRACE("the desktop shortcut's launcher opens the application and ends");
        const std::optional<Shortcut> shortcut = readShortcut(desktop("Pelluvia.lnk"));
        ASSERT_TRUE(shortcut);
        EXPECT_EQ(shortcut->target, joinPath({dir, "pelluvia-launcher.exe"}));
        EXPECT_EQ(shortcut->arguments, "");
        InstalledLauncher launcher(dir, temp("by-hand"));
        ASSERT_TRUE(launcher.waitUntilEnded());
        EXPECT_NE(launcher.output().find("Pelluvia Server runs as a Windows service on this computer"),
                  std::string::npos)
            << launcher.output();
        // The browser helper outlives the launcher, which ends as soon as it has started it.
        std::vector<standin::Record> opened;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((opened = launcher.records("cmd")).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].arguments.back(), "http://localhost:8080/");
        EXPECT_EQ(serviceStatus()->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_TRUE(port8080Answers());
    }

    {
        SCOPED_TRACE("an upgrade with the service running stops it first and starts it again");
        ASSERT_EQ(installServer("/S"), 0u);
        EXPECT_EQ(registryText(serverKey, "StartMode"), "service");
        const std::vector<std::string> run = lastRunOf(logOf(setupLog()), "server setup: install of version");
        const std::vector<std::string> commands = commandsOf(run, "server setup");
        const std::string netStop = "\"" + systemFolder() + "\\net.exe\" stop PelluviaServer";
        const auto stopAt = std::find(run.begin(), run.end(), "server setup: run: " + netStop);
        const auto filesAt = std::find_if(run.begin(), run.end(), [](const std::string& line) {
            return line.starts_with("server setup: files installed in ");
        });
        EXPECT_TRUE(stopAt < filesAt) << "the service was not stopped before the files were replaced";
        EXPECT_EQ(commands.back(), "\"" + systemFolder() + "\\net.exe\" start PelluviaServer");
        expectRunningOnceTheApplicationAnswers(logBefore);
    }

    {
        SCOPED_TRACE("net stop: the orderly stop, and both servers gone");
        const size_t logAtStop = serviceLauncherLog().size();
        const std::optional<Finished> stopped = runExactly(systemFolder() + "\\net.exe", "stop PelluviaServer");
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->exitCode, 0u);
        const std::optional<SERVICE_STATUS> status = waitUntilServiceStopped();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(status->dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
        const std::string serviceLog = serviceLauncherLog().substr(logAtStop);
        EXPECT_NE(serviceLog.find("The service PelluviaServer was asked to stop; stopping Pelluvia Server."),
                  std::string::npos) << serviceLog;
        EXPECT_NE(serviceLog.find("] Shutting down..."), std::string::npos) << serviceLog;
        EXPECT_FALSE(port8080Answers());
        EXPECT_FALSE(pelluvia::waitForPort("127.0.0.1:33069", 300ms));
        // Neither the launcher nor a server of the folder is left (each one found is also ended).
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(e2e::killProcessesIn(dir), 0);
    }

    {
        SCOPED_TRACE("with the service stopped, the desktop shortcut's launcher says how to start it");
        InstalledLauncher launcher(dir, temp("by-hand-stopped"));
        ASSERT_TRUE(launcher.waitUntilEnded());
        EXPECT_NE(launcher.output().find("Pelluvia Server is set up to run as a Windows service, and the service "
                                         "is not running."),
                  std::string::npos)
            << launcher.output();
        EXPECT_TRUE(launcher.records("mysqld").empty());
        EXPECT_EQ(serviceStatus()->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    }

    {
        SCOPED_TRACE("a fatal start ends the service with its own exit code and logs why");
        const size_t logAtStart = serviceLauncherLog().size();
        {
            // Another program answers on the database's port: the start refuses to go on.
            HeldPort other(33069);
            ASSERT_TRUE(other.held());
            (void)runExactly(systemFolder() + "\\net.exe", "start PelluviaServer");
            const std::optional<SERVICE_STATUS> status = waitUntilServiceStopped();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
            EXPECT_EQ(status->dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
            EXPECT_EQ(status->dwServiceSpecificExitCode, 1u);
        }
        const std::string serviceLog = serviceLauncherLog().substr(logAtStart);
        EXPECT_NE(serviceLog.find("] FATAL: "), std::string::npos) << serviceLog;
        EXPECT_NE(serviceLog.find("33069"), std::string::npos) << serviceLog;
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(e2e::killProcessesIn(dir), 0);

        // With the port free again, the next start comes up.
        ASSERT_TRUE(runExactly(systemFolder() + "\\net.exe", "start PelluviaServer"));
        expectRunningOnceTheApplicationAnswers(logAtStart);
    }

    {
        SCOPED_TRACE("the uninstall stops the service first, then deletes it and the files");
        ASSERT_EQ(uninstallServer(), 0u);
        EXPECT_FALSE(serviceStatus().has_value());
        EXPECT_FALSE(exists(joinPath({dir, "pelluvia-launcher.exe"})));
        EXPECT_FALSE(exists(desktop("Pelluvia.lnk")));
        EXPECT_FALSE(port8080Answers());
        const std::vector<std::string> commands =
            commandsOf(lastRunOf(logOf(setupLog()), "server setup: uninstall from"), "server setup");
        const std::vector<std::string> expected = {"\"" + systemFolder() + "\\net.exe\" stop PelluviaServer",
                                                   "\"" + systemFolder() + "\\sc.exe\" delete PelluviaServer"};
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 2), expected);
        EXPECT_EQ(e2e::killProcessesIn(dir), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// What another account may have put where the setups work: links, and files of its own.

using Files = std::vector<std::pair<std::string, std::string>>;

// A folder of the head teacher's, outside every folder the setups touch.
const Files victimFiles = {{"index.php", "<?php // the head's own page\n"}, {"report.txt", "the head's report"}};

void removeFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(wide(folder)), ignored);
}

void makeFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(wide(folder)), ignored);
}

enum class LinkAction { UninstallClient, UninstallServer, UninstallServerDeletingData, UpgradeServer };

struct LinkCase {
    const char* name;
    LinkAction action;
    const char* folder;  // "client", "server" or "data": the folder the action works on
    const char* link;    // where the link stands in it
    DWORD exitCodeUnderWine;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.name;
}

class PlantedLinkTest : public SetupTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    std::string folder(std::string_view which) const {
        return which == "client" ? clientDir() : which == "server" ? serverDir() : dataFolder();
    }
};

// Under Wine no call removes a Unix symbolic link to a folder, so the setups cannot take the link
// away here as they do on Windows (there each action ends with 0): what this shows is that
// nothing behind the link is touched.
TEST_P(PlantedLinkTest, NothingBehindTheLinkIsTouched) {
    const LinkCase& c = GetParam();
    if (c.action == LinkAction::UninstallClient) {
        ASSERT_EQ(installClient("/S /SERVER=192.168.1.20:8080"), 0u);
    } else {
        ASSERT_EQ(installServer(), 0u);
    }
    const std::string victim = temp("the head's documents");
    for (const auto& [file, content] : victimFiles) test::writeFile(joinPath({victim, file}), content);
    const std::string link = joinPath({folder(c.folder), c.link});
    removeFolder(link);
    makeFolder(parentPath(link));
    PlantedLink planted(link, victim);

    std::optional<DWORD> exitCode;
    switch (c.action) {
        case LinkAction::UninstallClient: exitCode = runUninstaller(joinPath({clientDir(), "uninstall.exe"}), "/S"); break;
        case LinkAction::UninstallServer: exitCode = uninstallServer("/S"); break;
        case LinkAction::UninstallServerDeletingData: exitCode = uninstallServer("/S /DELETEDATA"); break;
        case LinkAction::UpgradeServer: exitCode = installServer(); break;
    }
    EXPECT_EQ(exitCode, c.exitCodeUnderWine);
    EXPECT_EQ(filesIn(victim), victimFiles);
}

INSTANTIATE_TEST_SUITE_P(
    SetupTest, PlantedLinkTest,
    ::testing::Values(
        // The browser data, which every account may write.
        LinkCase{"ClientUninstall", LinkAction::UninstallClient, "client", "WebView2\\EBWebView", 0},
        // The school's data, which every signed-in account may change.
        LinkCase{"ServerUninstallDeletingData", LinkAction::UninstallServerDeletingData, "data", "data\\school", 3},
        // In place of an installed folder, whose files the manifest lists.
        LinkCase{"ServerUninstall", LinkAction::UninstallServer, "server", "app\\install", 0},
        // Among the application's files, where the new version writes nothing.
        LinkCase{"UpgradeBesideTheNewFiles", LinkAction::UpgradeServer, "server", "app\\uploads", 0},
        // In place of a folder the new version writes into: it cannot be removed here, so the
        // upgrade stops before it replaces anything.
        LinkCase{"UpgradeWhereTheNewFilesGo", LinkAction::UpgradeServer, "server", "app\\install", 2}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

struct DataLinkCase {
    const char* name;
    const char* inPlaceOf;  // relative to ProgramData
};

void PrintTo(const DataLinkCase& c, std::ostream* out) {
    *out << c.name;
}

class DataFolderLinkTest : public SetupTest, public ::testing::WithParamInterface<DataLinkCase> {};

// The setup writes its log and its files, and sets rights, only on real folders and files; the
// copy-folder file is made anew in place of a link. Under Wine the link stays (on Windows it
// is removed, a real folder or file is made and the install ends with 0), so the install ends
// with 3 and names the step in its warning. (Wine shows a link to a file as a plain file, so
// only links to folders stand for what another account can plant on Windows.)
TEST_P(DataFolderLinkTest, TheSetupNeverWritesOrSetsRightsThroughIt) {
    const std::string victim = temp("the head's documents");
    for (const auto& [file, content] : victimFiles) test::writeFile(joinPath({victim, file}), content);
    const std::string link = joinPath({programData(), GetParam().inPlaceOf});
    makeFolder(parentPath(link));
    PlantedLink planted(link, victim);

    EXPECT_EQ(installServer(), 3u);
    EXPECT_EQ(filesIn(victim), victimFiles);
    EXPECT_FALSE(exists(joinPath({victim, "logs"})));
    EXPECT_TRUE(exists(joinPath({serverDir(), "pelluvia-launcher.exe"})));
}

INSTANTIATE_TEST_SUITE_P(SetupTest, DataFolderLinkTest,
                         ::testing::Values(DataLinkCase{"DataFolder", "PelluviaERP"},
                                           DataLinkCase{"LogsFolder", "PelluviaERP\\logs"},
                                           DataLinkCase{"BackupsFolder", "PelluviaERP\\backups"},
                                           DataLinkCase{"CopyFolderFile", "PelluviaERP\\backup-folder.txt"}),
                         [](const ::testing::TestParamInfo<DataLinkCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SetupTest, AnInstallIntoAFolderWithOtherFilesIsRefusedWithCodeSevenAndChangesNothing) {
    struct Case {
        const char* name;
        bool client;
        Files files;
    };
    const Case cases[] = {
        {"server, a file of someone else's", false, {{"notes.txt", "someone's notes"}}},
        // A manifest alone does not make an installation: the uninstall entry must name the folder.
        {"server, a manifest without an installation", false,
         {{"install-manifest.txt", "version.dll\r\n"}, {"version.dll", "planted"}}},
        {"client, an application of another program", true, {{"app\\index.php", "<?php // another program\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.client ? clientDir() : serverDir();
        for (const auto& [file, content] : c.files) test::writeFile(joinPath({dir, file}), content);
        EXPECT_EQ(c.client ? installClient("/S /SERVER=192.168.1.20:8080") : installServer(), 7u);
        EXPECT_EQ(filesIn(dir), c.files);
        EXPECT_FALSE(registryKeyExists(c.client ? clientKey : serverKey));
        EXPECT_FALSE(exists(dataFolder()));
        EXPECT_FALSE(exists(programs(c.client ? "Pelluvia.lnk" : "Pelluvia Server.lnk")));
        removeFolder(dir);
    }
}

// ---------------------------------------------------------------------------------------------
// The client's setup.

struct AddressCase {
    const char* argument;  // the /SERVER= switch exactly as typed
    const char* fileBytes; // what server-address.txt must hold
    const char* opened;    // the page the installed client opens
};

// Runs the installed client over the fake web-view runtime until it has asked for its page, then
// closes its window; gives the page it navigated to.
std::optional<std::string> pageOpenedByClient(const std::string& clientDir, const std::string& calls) {
    const std::string loader = joinPath({clientDir, "WebView2Loader.dll"});
    test::copyFile(joinPath({test::binDir(), FAKE_WEBVIEW2_LOADER}), loader);
    test::writeFile(calls, "");
    test::setVariable("FAKE_WEBVIEW2_LOG", calls);
    const std::string client = joinPath({clientDir, "pelluvia-client.exe"});
    std::wstring commandLine = wide("\"" + client + "\"");
    // A desktop of its own: the default one belongs to whichever Wine program made it first,
    // maybe another test's, whose X server may be gone.
    std::wstring desktopName = L"pelluvia-setup-test-" + std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktopName.data();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(client).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        ADD_FAILURE() << "could not start the client: " << systemMessage(GetLastError());
        return std::nullopt;
    }
    std::optional<std::string> page;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!page && std::chrono::steady_clock::now() < deadline &&
           WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
        for (const std::string& line : test::splitLines(test::readFile(calls))) {
            if (line.starts_with("WebView.Navigate ")) page = line.substr(17);
        }
    }
    // Its window closed as with the close box.
    struct Search {
        DWORD pid;
    } search{process.dwProcessId};
    const HDESK desktop = OpenDesktopW(desktopName.c_str(), 0, FALSE, GENERIC_ALL);
    EnumDesktopWindows(
        desktop,
        [](HWND window, LPARAM parameter) -> BOOL {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == reinterpret_cast<Search*>(parameter)->pid) PostMessageW(window, WM_CLOSE, 0, 0);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (desktop) CloseDesktop(desktop);
    if (WaitForSingleObject(process.hProcess, 30'000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the client did not end when its window was closed";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10'000);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    DeleteFileW(wide(loader).c_str());
    return page;
}

TEST_F(SetupTest, ClientInstallsWithTheAddressGivenAndUninstallsEverything) {
    const AddressCase cases[] = {
        // A slash inside the value: the switch is not cut at it.
        {"/SERVER=http://192.168.1.20:8080", "http://192.168.1.20:8080", "http://192.168.1.20:8080/"},
        // Blanks around it, kept in the file; the client trims them.
        {"\"/SERVER=  192.168.1.20:8080 \"", "  192.168.1.20:8080 ", "http://192.168.1.20:8080/"},
        // A host outside ASCII, a port and a path, the value quoted after the '='.
        {"/SERVER=\"\u00E9cole-serveur.local:8080/pelluvia/\"", "\u00E9cole-serveur.local:8080/pelluvia/",
         "http://\u00E9cole-serveur.local:8080/pelluvia/"},
        // The switch in lower case, a bare host name.
        {"/server=pelluvia-server", "pelluvia-server", "http://pelluvia-server/"},
    };
    const std::string dir = clientDir();
    const std::string client = joinPath({dir, "pelluvia-client.exe"});
    int run = 0;
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.argument);
        ASSERT_EQ(installClient("/S " + std::string(c.argument)), 0u);
        EXPECT_EQ(test::readFile(joinPath({dir, "server-address.txt"})), c.fileBytes);
        EXPECT_TRUE(dirExists(joinPath({dir, "WebView2"})));
        const std::optional<Shortcut> inMenu = readShortcut(programs("Pelluvia.lnk"));
        ASSERT_TRUE(inMenu);
        EXPECT_EQ(inMenu->target, client);
        const std::optional<Shortcut> onDesktop = readShortcut(desktop("Pelluvia.lnk"));
        ASSERT_TRUE(onDesktop);
        EXPECT_EQ(onDesktop->target, client);

        EXPECT_EQ(registryText(clientKey, "DisplayName"), "Pelluvia Client");
        EXPECT_EQ(registryText(clientKey, "DisplayVersion"), PELLUVIA_VERSION);
        EXPECT_EQ(registryText(clientKey, "Publisher"), "Pelluvia");
        EXPECT_EQ(registryText(clientKey, "InstallLocation"), dir);
        EXPECT_EQ(registryText(clientKey, "DisplayIcon"), client + ",0");
        EXPECT_EQ(registryText(clientKey, "QuietUninstallString"), "\"" + dir + "\\uninstall.exe\" /S");
        EXPECT_EQ(registryNumber(clientKey, "NoModify"), 1u);
        EXPECT_EQ(registryNumber(clientKey, "NoRepair"), 1u);

        const std::vector<std::string> log = logOf(joinPath({dir, "setup.log"}));
        std::vector<std::string> commands = folderRightsCommands(dir, "*S-1-5-32-545:(OI)(CI)RX");
        commands.push_back(icacls("\"" + dir + "\\WebView2\" /grant *S-1-5-32-545:(OI)(CI)M /T /L /Q"));
        EXPECT_EQ(commandsOf(log, "client setup"), commands);
        for (const std::string& command : commands) expectCommandLogged(log, "client setup", command);
        // Wine has no WebView2 Runtime: the setup says so and still installs.
        EXPECT_TRUE(hasLine(log, "client setup: the WebView2 Runtime is missing; the client cannot show its window "
                                 "until it is installed"));
        EXPECT_EQ(log.back(), "client setup: finished");

        EXPECT_EQ(pageOpenedByClient(dir, temp("calls-" + std::to_string(++run) + ".txt")), c.opened);

        ASSERT_EQ(runUninstaller(joinPath({dir, "uninstall.exe"}), "/S"), 0u);
        EXPECT_FALSE(exists(dir)) << "left behind in the install folder";
        EXPECT_FALSE(exists(programs("Pelluvia.lnk")));
        EXPECT_FALSE(exists(desktop("Pelluvia.lnk")));
        EXPECT_FALSE(registryKeyExists(clientKey));
    }
}

TEST_F(SetupTest, ClientSilentInstallWithoutAnAddressEndsWithCodeTwoAndInstallsNothing) {
    for (const char* switches : {"/S", "/S /SERVER=", "/S \"/SERVER=   \""}) {
        SCOPED_TRACE(switches);
        EXPECT_EQ(installClient(switches), exitNoServer);
        EXPECT_FALSE(exists(clientDir()));
        EXPECT_FALSE(registryKeyExists(clientKey));
        EXPECT_FALSE(exists(programs("Pelluvia.lnk")));
    }
}

TEST_F(SetupTest, ClientReinstallReplacesTheAddressAndUninstallRemovesTheBrowserData) {
    ASSERT_EQ(installClient("/S /SERVER=192.168.1.20:8080"), 0u);
    test::writeFile(joinPath({clientDir(), "WebView2", "EBWebView", "Local State"}), "{}");
    ASSERT_EQ(installClient("/S /SERVER=192.168.1.30:8080"), 0u);
    EXPECT_EQ(test::readFile(joinPath({clientDir(), "server-address.txt"})), "192.168.1.30:8080");
    ASSERT_EQ(runUninstaller(joinPath({clientDir(), "uninstall.exe"}), "/S"), 0u);
    EXPECT_FALSE(exists(clientDir())) << "the WebView2 folder or something else was left behind";
}

// ---------------------------------------------------------------------------------------------
// The setups, clicked through as a person does.

using test::className;
using test::visibleWindowsOf;
using test::waitForWindow;
using test::windowText;

// A setup started without /S, on the test's X server, and ended at the latest with the test.
class InteractiveSetup {
public:
    InteractiveSetup(const std::string& program, const std::string& arguments) {
        std::wstring commandLine = wide("\"" + program + "\" " + arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process_)) {
            ADD_FAILURE() << "could not start " << program << ": " << systemMessage(GetLastError());
        }
    }
    ~InteractiveSetup() {
        if (!process_.hProcess) return;
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.hProcess, 1);
            WaitForSingleObject(process_.hProcess, 10'000);
        }
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
    }

    // The setup's own window: a dialog without owner.
    HWND mainWindow() const {
        return waitForWindow([&]() -> HWND {
            for (HWND window : visibleWindowsOf(process_.dwProcessId)) {
                if (className(window) == "#32770" && !GetWindow(window, GW_OWNER)) return window;
            }
            return nullptr;
        });
    }
    // A message box over the main window; its text.
    std::string answerMessageBox(HWND main) const {
        const HWND box = waitForWindow([&]() -> HWND {
            for (HWND window : visibleWindowsOf(process_.dwProcessId)) {
                if (GetWindow(window, GW_OWNER) == main) return window;
            }
            return nullptr;
        });
        if (!box) return "(no message box)";
        const std::string text = windowText(GetDlgItem(box, 0xFFFF));
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        // The box goes only once the setup has taken the click: until then the next call would
        // find this same box again.
        waitForWindow([&]() -> HWND { return IsWindow(box) && IsWindowVisible(box) ? nullptr : main; });
        return text;
    }
    std::optional<DWORD> waitForExit() const {
        if (!process_.hProcess || WaitForSingleObject(process_.hProcess, 60'000) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION process_{};
};

// What a text box of another process holds: GetWindowText gives only its caption there.
std::string fieldText(HWND field) {
    wchar_t text[1024] = {};
    SendMessageW(field, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
    return narrow(text);
}

// The setup's Next / Install / Close button.
void clickNext(HWND main) {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(main, IDOK)));
}

// Waits for the last page, where the button closes the setup, clicks it, and gives the exit
// code; none when the install did not finish.
std::optional<DWORD> closeWhenFinished(const InteractiveSetup& setup, HWND main) {
    const HWND close = waitForWindow([&]() -> HWND {
        const HWND button = GetDlgItem(main, IDOK);
        return IsWindowEnabled(button) && windowText(button).find("Close") != std::string::npos ? button : nullptr;
    });
    if (!close) {
        ADD_FAILURE() << "the install did not finish";
        return std::nullopt;
    }
    clickNext(main);
    return setup.waitForExit();
}

// The visible control of the page whose text is `text`.
HWND visibleChildWithText(HWND main, const std::string& text) {
    return waitForWindow([&]() -> HWND {
        for (HWND child : test::childrenOf(main)) {
            if (IsWindowVisible(child) && windowText(child) == text) return child;
        }
        return nullptr;
    });
}

// The visible text box of the page whose label begins with `label`.
HWND fieldBelowLabel(HWND main, const std::string& label) {
    return waitForWindow([&]() -> HWND {
        bool labelShown = false;
        HWND field = nullptr;
        for (HWND child : test::childrenOf(main)) {
            if (!IsWindowVisible(child)) continue;
            if (className(child) == "Static" && windowText(child).starts_with(label)) labelShown = true;
            if (className(child) == "Edit") field = child;
        }
        return labelShown ? field : nullptr;
    });
}

// The setup runs on a desktop of the test's own: on Wine's default desktop its window may never
// show when an earlier test program, whose X server is gone, made that desktop.
TEST_F(SetupTest, ClientAddressPageOffersTheEarlierAddressAndRefusesAnEmptyOne) {
    ASSERT_EQ(installClient("/S /SERVER=192.168.1.20:8080"), 0u);

    test::TestDesktop desktop;
    desktop.run([&] {
        InteractiveSetup setup(distFile("PelluviaClient-Setup.exe"), "/D=" + clientDir());
        const HWND main = setup.mainWindow();
        ASSERT_TRUE(main) << "no setup window";
        clickNext(main);  // past the folder page
        const HWND field = fieldBelowLabel(main, "Enter the Pelluvia Server address");
        ASSERT_TRUE(field) << "no address page";
        EXPECT_EQ(fieldText(field), "192.168.1.20:8080");

        SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"   "));
        clickNext(main);
        EXPECT_EQ(setup.answerMessageBox(main),
                  "Please enter the Pelluvia Server address, for example http://192.168.1.20:8080.");

        SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"10.0.0.5:8080"));
        clickNext(main);
        // Wine has no WebView2 Runtime: the client's own remedy, word for word.
        EXPECT_EQ(setup.answerMessageBox(main),
                  "This computer is missing the Microsoft Edge WebView2 Runtime, which Pelluvia needs to display its "
                  "window.\r\n\r\nThis comes preinstalled on virtually all Windows 10/11 computers, so seeing this message "
                  "usually means Windows updates have been off for a long time.\r\n\r\nFix: on a computer with internet "
                  "access, download and run the \"Evergreen Bootstrapper\" from Microsoft's WebView2 page (search "
                  "\"Microsoft Edge WebView2 Runtime download\"), or simply run Windows Update. Then start Pelluvia "
                  "again.");
        EXPECT_EQ(closeWhenFinished(setup, main), 0u);
    });
    EXPECT_EQ(test::readFile(joinPath({clientDir(), "server-address.txt"})), "10.0.0.5:8080");
}

TEST_F(SetupTest, ClientFolderPageRefusesAFolderWithOtherFiles) {
    test::writeFile(joinPath({clientDir(), "notes.txt"}), "someone's notes");
    test::TestDesktop desktop;
    desktop.run([&] {
        InteractiveSetup setup(distFile("PelluviaClient-Setup.exe"), "/D=" + clientDir());
        const HWND main = setup.mainWindow();
        ASSERT_TRUE(main) << "no setup window";
        clickNext(main);
        EXPECT_EQ(setup.answerMessageBox(main),
                  "The folder " + clientDir() +
                      " already holds other files.\r\n\r\nPelluvia Client is installed only into an empty folder, or "
                      "over an earlier installation of itself, so that its uninstaller never deletes files it did not "
                      "put there. Choose another folder.");
    });
    EXPECT_EQ(filesIn(clientDir()), (Files{{"notes.txt", "someone's notes"}}));
}

TEST_F(SetupTest, ServerPagesOfferTheEarlierCopyFolderAndWayToStartAndWriteTheOnesChosen) {
    ASSERT_EQ(installServer("/S \"/BACKUPTO=E:\\Pelluvia backups\""), 0u);

    test::TestDesktop desktop;
    desktop.run([&] {
        InteractiveSetup setup(distFile("PelluviaServer-Setup.exe"), "/D=" + serverDir());
        const HWND main = setup.mainWindow();
        ASSERT_TRUE(main) << "no setup window";
        clickNext(main);  // past the folder page
        ASSERT_TRUE(waitForWindow([&]() -> HWND {
            for (HWND child : test::childrenOf(main)) {
                if (IsWindowVisible(child) && className(child) == "SysTreeView32") return child;
            }
            return nullptr;
        })) << "no components page";
        clickNext(main);
        const HWND field = fieldBelowLabel(main, "Pelluvia Server backs up the school's data every day into " +
                                                     backupsFolder() + ".");
        ASSERT_TRUE(field) << "no copy folder page";
        EXPECT_EQ(fieldText(field), "E:\\Pelluvia backups");

        SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"\\\\nas\\\u00E9cole\\pelluvia"));
        clickNext(main);

        // The start page offers the earlier choice: at sign-in.
        const HWND service = visibleChildWithText(
            main, "As a Windows service, whenever this computer runs (for the computer that serves the school)");
        const HWND signIn = visibleChildWithText(main, "When someone signs in, in its own window");
        ASSERT_TRUE(service && signIn) << "no start page";
        EXPECT_EQ(SendMessageW(service, BM_GETCHECK, 0, 0), BST_UNCHECKED);
        EXPECT_EQ(SendMessageW(signIn, BM_GETCHECK, 0, 0), BST_CHECKED);
        clickNext(main);
        EXPECT_EQ(closeWhenFinished(setup, main), 0u);
    });
    EXPECT_EQ(test::readFile(copyFolderFile()), "\\\\nas\\\u00E9cole\\pelluvia");
}

}  // namespace
}  // namespace pelluvia::setup_test
