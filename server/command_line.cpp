/*
 * Turns arguments, environment entries and program names into what starting a process needs, and
 * takes a command line apart again. quoteArgument and splitCommandLine follow the same backslash
 * rules, so an argument written by one comes back unchanged from the other. buildEnvironment
 * settles duplicate names before environmentBlock lays the entries out as UTF-16. For a program
 * search, the one-argument findProgram gathers the process's own settings and hands them to the
 * other overload, which works by Windows or POSIX rules and returns failures as errors.
 */
#include "server/command_line.h"

#include <unordered_map>

#include "common/environment.h"
#include "common/paths.h"
#include "common/text.h"

namespace pelluvia {

namespace {

// Changes only A to Z, independent of the locale. Other bytes, UTF-8 sequences included, pass
// through, so names that differ in the case of a non-ASCII letter stay different.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool contains(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command line

std::string quoteArgument(std::string_view argument) {
    // Without the pair of quotes an empty argument would vanish between two blanks and the later
    // ones would move up.
    if (argument.empty()) return "\"\"";
    const bool hasBlank = contains(argument, " \t");
    const bool hasQuoteOrBackslash = contains(argument, "\"\\");
    if (!hasBlank && !hasQuoteOrBackslash) return std::string(argument);
    if (!hasQuoteOrBackslash) return "\"" + std::string(argument) + "\"";

    // A run of backslashes is literal unless a double quote follows it; then the child's parser
    // halves the run and treats an odd last backslash as escaping the quote.
    std::string out;
    // Only a blank calls for surrounding quotes; a"b goes out as a\"b without them.
    if (hasBlank) out += '"';
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // Doubling keeps the run literal and the extra backslash escapes the quote. For a\"b
            // the run is 1, so 3 backslashes precede the quote; the parser halves them to 1 and
            // takes the quote literally.
            out.append(2 * backslashes + 1, '\\');
            out += '"';
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out += c;
            backslashes = 0;
        }
    }
    if (hasBlank) {
        // The closing quote follows: the final run must be doubled to stay backslashes.
        out.append(2 * backslashes, '\\');
        out += '"';
    } else {
        out.append(backslashes, '\\');
    }
    return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = quoteArgument(program);
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quoteArgument(argument);
    }
    return line;
}

// The first element is always present, so an empty line gives one empty string. Later elements
// follow the backslash rules that quoteArgument writes for.
std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> elements;
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t at = 0;

    // The program: quotes only group, a backslash is an ordinary character.
    std::string program;
    bool quoted = false;
    for (; at < line.size() && (quoted || !isBlank(line[at])); ++at) {
        if (line[at] == '"') quoted = !quoted;
        else program += line[at];
    }
    elements.push_back(std::move(program));

    for (;;) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at == line.size()) break;
        std::string argument;
        quoted = false;
        while (at < line.size() && (quoted || !isBlank(line[at]))) {
            size_t backslashes = 0;
            // What a run means depends on the character after it, so the whole run is counted
            // before anything is added.
            while (at < line.size() && line[at] == '\\') {
                ++backslashes;
                ++at;
            }
            if (at < line.size() && line[at] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    // An odd run makes the quote part of the argument and leaves the quoted state
                    // alone: three backslashes and a quote give one backslash and one quote.
                    argument += '"';
                } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
                    // Two quotes inside a quoted part stand for one and the part stays open:
                    // "a""b" gives a"b. The second quote is skipped here, the first below.
                    argument += '"';
                    ++at;
                } else {
                    quoted = !quoted;
                }
                ++at;
            } else {
                argument.append(backslashes, '\\');
                // The run may have ended at the end of the line or at an unquoted blank; then
                // nothing is taken and the loop around this ends the argument.
                if (at < line.size() && (quoted || !isBlank(line[at]))) argument += line[at++];
            }
        }
        elements.push_back(std::move(argument));
    }
    return elements;
}

// ---------------------------------------------------------------------------------------------
// Environment

std::optional<std::string_view> environmentName(std::string_view entry) {
    // Windows keeps entries such as =C:=C:\dir, whose name itself starts with an equals sign.
    // Searching from the second character gives the name =C: instead of an empty one.
    const size_t from = !entry.empty() && entry[0] == '=' ? 1 : 0;
    const size_t equals = entry.find('=', from);
    if (equals == std::string_view::npos) return std::nullopt;
    return entry.substr(0, equals);
}

std::vector<std::string> buildEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& additions,
                                          std::optional<std::string_view> systemRoot, NameCase nameCase) {
    // Additions come after the inherited entries, so on a duplicate name the addition wins.
    std::vector<std::string> all = inherited;
    all.insert(all.end(), additions.begin(), additions.end());

    auto key = [nameCase](std::string_view name) {
        return nameCase == NameCase::insensitive ? asciiLower(name) : std::string(name);
    };
    // Where the last entry of each name stands; only that one is kept.
    std::unordered_map<std::string, size_t> lastOfName;
    for (size_t i = 0; i < all.size(); ++i) {
        // With insensitive names, PATH=a followed by Path=b leaves the index of Path=b, which
        // keeps its own spelling and place. An entry without a name gets no index and is kept
        // below unless empty.
        if (std::optional<std::string_view> name = environmentName(all[i])) lastOfName[key(*name)] = i;
    }

    std::vector<std::string> entries;
    bool hasSystemRoot = false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].empty()) continue;
        const std::optional<std::string_view> name = environmentName(all[i]);
        if (name && lastOfName[key(*name)] != i) continue;
        if (name && asciiLower(*name) == "systemroot") hasSystemRoot = true;
        // The move comes last because name is a view into all[i].
        entries.push_back(std::move(all[i]));
    }
    // A value already among the entries, in any letter case, wins over systemRoot.
    if (systemRoot && !hasSystemRoot) entries.push_back("SYSTEMROOT=" + std::string(*systemRoot));
    return entries;
}

// Each entry ends with a NUL and one more ends the block: the single entry A=1 gives five code
// units.
std::u16string environmentBlock(const std::vector<std::string>& entries) {
    std::u16string block;
    for (const std::string& entry : entries) {
        block += utf8ToUtf16(entry);
        block += u'\0';
    }
    block += u'\0';
    // An empty block still needs its two NULs, or the system reads past it.
    if (block.size() < 2) block += u'\0';
    return block;
}

// ---------------------------------------------------------------------------------------------
// Program search

std::vector<std::string> programExtensions(const std::optional<std::string>& pathExt) {
    // An empty PATHEXT counts as unset. The order of the list matters, since tryWindowsCandidate
    // takes the first extension that fits.
    if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> extensions;
    size_t start = 0;
    for (;;) {
        const size_t end = pathExt->find(';', start);
        std::string item = asciiLower(std::string_view(*pathExt).substr(start, end - start));
        // The leading dot is supplied where it is missing and empty items are dropped: .EXE;;bat
        // gives .exe and .bat.
        if (!item.empty()) extensions.push_back(item[0] == '.' ? item : "." + item);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return extensions;
}

std::vector<std::string> splitWindowsPathList(std::string_view path) {
    std::vector<std::string> folders;
    std::string current;
    bool quoted = false;
    auto finish = [&] {
        // Empty items are dropped, so a doubled semicolon never adds the current folder to the
        // search.
        if (!current.empty()) folders.push_back(current);
        current.clear();
    };
    for (char c : path) {
        if (c == '"') {
            quoted = !quoted;  // the quotes only protect semicolons; they are not part of the folder
        } else if (c == ';' && !quoted) {
            finish();
        } else {
            current += c;
        }
    }
    // The last folder has no semicolon after it. An unclosed quote makes the rest of the list one
    // folder.
    finish();
    return folders;
}

namespace {

std::vector<std::string> splitPosixPathList(std::string_view path) {
    std::vector<std::string> folders;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(':', start);
        std::string_view item = path.substr(start, end - start);
        // An empty item, which POSIX shells read as the current folder, is left out.
        if (!item.empty()) folders.emplace_back(item);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return folders;
}

// A dot in the last component, after the last backslash, slash or colon.
bool hasExtension(std::string_view path) {
    // The separator check keeps a dot in a folder name from counting: C:\a.b\tool has no
    // extension.
    const size_t lastSeparator = path.find_last_of("\\/:");
    const size_t lastDot = path.rfind('.');
    return lastDot != std::string_view::npos && (lastSeparator == std::string_view::npos || lastDot > lastSeparator);
}

// The file a candidate path names by the Windows rules: the path itself when it already has an
// extension, else the path with the first extension that gives an existing file.
std::optional<std::string> tryWindowsCandidate(const std::string& path, const std::vector<std::string>& extensions) {
    // When this fails, extensions are still appended, so tool.v2 can lead to tool.v2.exe.
    if (hasExtension(path) && isFileNotFolder(path)) return path;
    for (const std::string& extension : extensions) {
        const std::string candidate = path + extension;
        if (isFileNotFolder(candidate)) return candidate;
    }
    return std::nullopt;
}

Error notFound(std::string_view name) {
    return plainError(format("program %q not found through PATH", name));
}

Error relativeHit(std::string_view name, std::string_view hit) {
    return plainError(format("program %q found only through a relative PATH entry: %s", name, hit));
}

Result<std::string> findByWindowsRules(std::string_view name, const ProgramSearchContext& context) {
    const std::vector<std::string> extensions = programExtensions(context.pathExt);

    // A program in the current folder is never started on its own: PATH has to lead to the
    // very same file, so a stray program dropped there cannot stand in for the real one.
    std::optional<std::string> currentFolderHit;
    if (!context.noDefaultCurrentDirectory) {
        currentFolderHit = tryWindowsCandidate(joinPath({context.currentFolder, name}), extensions);
    }

    std::optional<std::string> pathHit;
    for (const std::string& folder : splitWindowsPathList(context.path.value_or(""))) {
        pathHit = tryWindowsCandidate(joinPath({folder, name}), extensions);
        // The first hit decides, even a relative one: that ends in an error below, not in a search
        // of later folders.
        if (pathHit) break;
    }

    if (!pathHit) {
        if (currentFolderHit) return std::unexpected(plainError(format("program %q found only in the current folder", name)));
        return std::unexpected(notFound(name));
    }
    // Compares the files, not the path texts, so a current folder that is itself listed in PATH
    // passes.
    if (currentFolderHit && !isSameFile(*currentFolderHit, *pathHit)) {
        return std::unexpected(plainError(
            format("program %q in the current folder is not the one found through PATH: %s", name, *pathHit)));
    }
    if (!isAbsolutePath(*pathHit)) return std::unexpected(relativeHit(name, *pathHit));
    return *pathHit;
}

Result<std::string> findByPosixRules(std::string_view name, const ProgramSearchContext& context) {
    for (const std::string& folder : splitPosixPathList(context.path.value_or(""))) {
        const std::string candidate = joinPath({folder, name});
        // A file without execute permission does not end the search; a later folder may still have
        // the program.
        if (!isExecutableFile(candidate)) continue;
        if (!isAbsolutePath(candidate)) return std::unexpected(relativeHit(name, candidate));
        return candidate;
    }
    return std::unexpected(notFound(name));
}

}  // namespace

Result<std::string> findProgram(std::string_view name, const ProgramSearchContext& context) {
    return context.rules == SearchRules::windows ? findByWindowsRules(name, context)
                                                 : findByPosixRules(name, context);
}

Result<std::string> findProgram(std::string_view name) {
    ProgramSearchContext context;
    if (context.rules == SearchRules::windows) {
        Result<std::string> folder = currentFolder();
        if (!folder) return std::unexpected(folder.error());
        context.currentFolder = *folder;
        context.pathExt = getEnvironmentVariable("PATHEXT");
        // Only whether the variable exists counts, not its value.
        context.noDefaultCurrentDirectory = getEnvironmentVariable("NoDefaultCurrentDirectoryInExePath").has_value();
    }
    // An unset PATH is searched as an empty list, which ends in an error rather than a default
    // folder.
    context.path = getEnvironmentVariable("PATH");
    return findProgram(name, context);
}

}  // namespace pelluvia
