// What a child receives: its command line, the program found for a bare name, its environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelluvia {

// The program as given, then each argument, written so that the child's parser gets them back
// unchanged, separated by single blanks.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments);

// One element of a command line (empty as "", quoted when it holds a blank or a tab, quotes and
// the backslashes before them escaped).
std::string quoteArgument(std::string_view argument);

// The elements of a Windows command line as a program's C runtime reads them, program first:
// the program up to the first blank or tab (quotes group, nothing escapes), then the arguments,
// where backslashes before a double quote are halved and an odd one escapes the quote, and two
// double quotes inside a quoted part stand for one. The inverse of buildCommandLine.
std::vector<std::string> splitCommandLine(std::string_view line);

// How names of environment variables compare: without case on Windows, with case on POSIX.
enum class NameCase { insensitive, sensitive };
#ifdef _WIN32
inline constexpr NameCase nativeNameCase = NameCase::insensitive;
#else
inline constexpr NameCase nativeNameCase = NameCase::sensitive;
#endif

// The child's environment: the launcher's entries in their order with the additions appended,
// only the last entry of each name kept (at its own position), empty entries dropped, and
// "SYSTEMROOT=<value>" appended when no entry has that name in any case. `systemRoot` is the
// launcher's own value (empty when it has none); none leaves SYSTEMROOT alone, as POSIX children
// have no use for it.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& additions,
                                          std::optional<std::string_view> systemRoot,
                                          NameCase nameCase = nativeNameCase);

// The name of an entry: the text before its first "=", or before its second "=" for an entry
// that starts with "=" (the per-drive current folders, "=C:=C:\x"). None for an entry without "=".
std::optional<std::string_view> environmentName(std::string_view entry);

// The UTF-16 block for CreateProcessW: each entry followed by a NUL, and one more NUL at the end.
std::u16string environmentBlock(const std::vector<std::string>& entries);

// Which search findProgram makes.
//  windows: PATHEXT extensions, the current folder first (confirmed through PATH as the very same
//           file), PATH split at ";" outside double quotes.
//  posix:   PATH split at ":", executable regular files only, no extensions, no current folder.
// Both skip empty PATH entries and refuse a hit through a relative entry. The rules are pure but
// for the file tests below, so both can be tested with real files on either platform.
enum class SearchRules { windows, posix };
#ifdef _WIN32
inline constexpr SearchRules nativeSearchRules = SearchRules::windows;
#else
inline constexpr SearchRules nativeSearchRules = SearchRules::posix;
#endif

// What findProgram reads from the system, so that its rules can be tested with real files.
struct ProgramSearchContext {
    std::string currentFolder;
    std::optional<std::string> path;        // PATH
    std::optional<std::string> pathExt;     // PATHEXT
    bool noDefaultCurrentDirectory = false; // NoDefaultCurrentDirectoryInExePath present, any value
    SearchRules rules = nativeSearchRules;
};

// Finds the program for a bare name (only "cmd" is started that way) with this process's
// current folder and environment.
Result<std::string> findProgram(std::string_view name);
Result<std::string> findProgram(std::string_view name, const ProgramSearchContext& context);

// The extensions the Windows search appends: PATHEXT lower-cased, split at ";", empty items
// dropped, a dot put in front where missing; ".com", ".exe", ".bat", ".cmd" when unset or empty.
std::vector<std::string> programExtensions(const std::optional<std::string>& pathExt);

// The folders of a Windows PATH: split at ";" except inside double quotes, the quotes removed,
// empty entries skipped.
std::vector<std::string> splitWindowsPathList(std::string_view path);

// The file tests behind findProgram, one implementation per platform.
bool isFileNotFolder(const std::string& path);      // exists and is not a folder
bool isExecutableFile(const std::string& path);     // a regular file this process may execute
bool isSameFile(const std::string& first, const std::string& second);  // same volume and file identity
Result<std::string> currentFolder();

}  // namespace pelluvia
