// pelluvia-stand-in: the one program that takes the place of every outside program the launcher
// starts in tests. Its behaviour is a list of steps, run in order:
//
//   PELLUVIA_STAND_IN="record,interleave:1048576:65536,exit:3"
//
// Steps (numbers in decimal):
//   record                 append a record of how the program was started (see below)
//   interleave:TOTAL:SIZE  write TOTAL bytes in chunks of SIZE, alternately to standard output
//                          and standard error, starting with standard output (interleavedChunk)
//   read-input             read standard input to its end; print "input: N bytes\n" to stdout
//   write-handle:VALUE     try to write to the handle (Windows) or descriptor (POSIX) VALUE;
//                          print "write-handle VALUE: written\n" or "... failed\n" to stdout
//   sleep:MS               sleep MS milliseconds
//   raise:SIGNAL           end through the signal SIGNAL (POSIX only)
//   report-signals         print "session: own|shared\n", then "blocked:" and "ignored:" lines
//                          naming which of INT TERM HUP PIPE are blocked or ignored (POSIX only)
//   exit:CODE              end with exit code CODE (32 bits on Windows, 8 on POSIX)
// Without PELLUVIA_STAND_IN the steps for the program's own file name apply (copies under the
// names of real programs); a name without steps of its own just exits with code 0.
// An unknown step is reported on standard error and ends the program with exit code 2.
//
// Records go to the file PELLUVIA_STAND_IN_RECORD, or to standard output when it is unset. Each
// record is a block of "key=value" lines ended by a line "end"; in values a backslash is written
// as "\\", a line feed as "\n" and a carriage return as "\r". Keys, in this order:
//   commandLine    the raw command line (GetCommandLineW; on POSIX the arguments joined by blanks)
//   program        the program as the C runtime parsed it (argv[0])
//   argument       one line per argument, in order (argv[1...], as the C runtime parsed them)
//   currentFolder  the current folder at start
//   startup        Windows: how the program was asked to show itself, from GetStartupInfoW, as
//                  "flags=0x<8 hex digits> show=<wShowWindow>"; empty on POSIX
//   environment    one line per environment entry, in the system's order
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia::standin {

inline constexpr const char* behaviourVariable = "PELLUVIA_STAND_IN";
inline constexpr const char* recordVariable = "PELLUVIA_STAND_IN_RECORD";

struct Record {
    std::string commandLine;
    std::string program;
    std::vector<std::string> arguments;
    std::string currentFolder;
    std::string startup;
    std::vector<std::string> environment;
};

inline std::string escapeValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

inline std::string unescapeValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

inline std::string formatRecord(const Record& record) {
    std::string out;
    auto line = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += '=';
        out += escapeValue(value);
        out += '\n';
    };
    line("commandLine", record.commandLine);
    line("program", record.program);
    for (const std::string& argument : record.arguments) line("argument", argument);
    line("currentFolder", record.currentFolder);
    line("startup", record.startup);
    for (const std::string& entry : record.environment) line("environment", entry);
    out += "end\n";
    return out;
}

// Every complete record of a record file, in order.
inline std::vector<Record> parseRecords(std::string_view text) {
    std::vector<Record> records;
    Record current;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) break;  // an unfinished line: a record still being written
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line == "end") {
            records.push_back(std::move(current));
            current = Record{};
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        std::string value = unescapeValue(line.substr(equals + 1));
        if (key == "commandLine") current.commandLine = std::move(value);
        else if (key == "program") current.program = std::move(value);
        else if (key == "argument") current.arguments.push_back(std::move(value));
        else if (key == "currentFolder") current.currentFolder = std::move(value);
        else if (key == "startup") current.startup = std::move(value);
        else if (key == "environment") current.environment.push_back(std::move(value));
    }
    return records;
}

// Chunk `index` of the interleave step, `size` bytes: "#<index> out" or "#<index> err" (even
// chunks go to standard output), a line feed, dots, and a final line feed. A chunk shorter than
// its header is the header's beginning.
inline std::string interleavedChunk(uint64_t index, size_t size) {
    std::string chunk = "#" + std::to_string(index) + (index % 2 == 0 ? " out\n" : " err\n");
    if (chunk.size() >= size) return chunk.substr(0, size);
    chunk.append(size - chunk.size() - 1, '.');
    chunk += '\n';
    return chunk;
}

// All that the interleave step writes, in writing order.
inline std::string interleavedOutput(uint64_t total, size_t size) {
    std::string out;
    for (uint64_t index = 0; out.size() < total; ++index) {
        out += interleavedChunk(index, static_cast<size_t>(std::min<uint64_t>(size, total - out.size())));
    }
    return out;
}

// ------------------------------------------------------------------------------------------------
// The system services the stand-in uses, one implementation per platform.

// The raw command line and the arguments as the C runtime parsed them, program first.
std::string rawCommandLine();
std::vector<std::string> parsedArguments();
std::string currentFolderAtStart();
// The "startup" value of a record.
std::string startupSettings();
// Unbuffered writes to the standard streams; failures are ignored.
void writeOut(std::string_view bytes);
void writeErr(std::string_view bytes);
// Appends the bytes to the file in one write, creating it when missing.
bool appendToFile(const std::string& path, std::string_view bytes);
// Reads standard input to its end; gives the number of bytes read.
uint64_t readInputToEnd();
// Writes a few bytes to a handle value (Windows) or descriptor (POSIX) this program never opened.
bool writeToHandleValue(uint64_t value, std::string_view bytes);
void sleepMilliseconds(uint32_t milliseconds);
// Ends the program through the signal at its default action; gives false where there are none.
bool raiseSignal(int signal);
// The report-signals text; none where there are no signals.
std::optional<std::string> signalReport();
[[noreturn]] void exitWith(uint32_t code);

}  // namespace pelluvia::standin
