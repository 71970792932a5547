/*
 * Gives tests scratch folders, file helpers, paths of built programs and control of environment
 * variables. Paths travel as UTF-8 strings and are converted at the border with std::filesystem,
 * in both directions. Problems that are reported go to GoogleTest as non-fatal failures, so a
 * helper still returns, with a fallback where it owes a value, and the test carries on.
 */
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "common/files.h"
#include "common/text.h"
#include "common/paths.h"

namespace fs = std::filesystem;

namespace pelluvia::test {

namespace {

// Paths are UTF-8 text; on Windows std::filesystem would read a narrow string in the ANSI code
// page, so it gets the UTF-16 form.
fs::path fsPath(const std::string& path) {
#ifdef _WIN32
    return fs::path(wide(path));
#else
    return fs::path(path);
#endif
}

std::string utf8Path(const fs::path& path) {
#ifdef _WIN32
    return narrow(path.wstring());
#else
    return path.string();
#endif
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path base = fs::temp_directory_path();
    // The clock value separates one run from another, and the counter separates two folders made
    // within the same clock tick of one process.
    fs::path dir = base / ("pelluvia-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    path_ = cleanPath(utf8Path(dir));
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters in a destructor. A
    // folder that cannot be removed is left behind without failing the test.
    fs::remove_all(fsPath(path_), ignored);
}

std::string TempDir::operator/(std::string_view name) const {
    return joinPath({path_, name});
}

std::string binDir() {
    Result<std::string> self = executablePath();
    if (!self) ADD_FAILURE() << self.error().text;
    // After the recorded failure, "." lets callers go on building a relative path.
    return self ? parentPath(*self) : std::string(".");
}

std::string programPath(std::string_view name) {
#ifdef _WIN32
    return joinPath({binDir(), std::string(name) + ".exe"});
#else
    return joinPath({binDir(), name});
#endif
}

std::string readFile(const std::string& path) {
    Result<std::string> content = readWholeFile(path);
    if (!content) {
        ADD_FAILURE() << content.error().text;
        return "";
    }
    return *content;
}

void writeFile(const std::string& path, std::string_view content) {
    fs::create_directories(fsPath(parentPath(path)));
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream in a failed state and the write does nothing, so this one
    // check covers both.
    if (!out) ADD_FAILURE() << "could not write " << path;
}

void copyFile(const std::string& from, const std::string& to) {
    fs::create_directories(fsPath(parentPath(to)));
    std::error_code error;
    fs::copy_file(fsPath(from), fsPath(to), fs::copy_options::overwrite_existing, error);
    if (error) ADD_FAILURE() << "could not copy " << from << " to " << to << ": " << error.message();
    // Adds the execute bits to those already there, so a copied program can be started.
    fs::permissions(fsPath(to), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, error);
}

bool fileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(fsPath(path), error);
}

// A closing newline adds no empty last line, but empty lines between others stay: "a\n\nb\n" gives
// "a", "" and "b". A carriage return remains part of its line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> hostMessages(const std::string& errors) {
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^\n]*)\n)");
    std::vector<std::string> messages;
    auto position = errors.cbegin();
    std::smatch match;
    // match_continuous makes each match start where the previous one ended. Any text without the
    // timestamp form, or a last line without its newline, stops the loop early, and the check
    // below then fails.
    while (std::regex_search(position, errors.cend(), match, line, std::regex_constants::match_continuous)) {
        messages.push_back(match[2]);
        position = match[0].second;
    }
    EXPECT_EQ(position, errors.cend()) << "standard error holds more than the host's lines: " << errors;
    return messages;
}

// Changes this process's own environment, so programs started afterwards inherit the value until
// it is unset.
void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetVariable(const std::string& name) {
#ifdef _WIN32
    // A null value removes the variable, whereas an empty string would be a value.
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
    unsetenv(name.c_str());
#endif
}

}  // namespace pelluvia::test
