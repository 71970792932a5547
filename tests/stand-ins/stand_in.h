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
//   sleep:MS               sleep MS milliseconds (a server that never listens: sleep long)
//   raise:SIGNAL           end through the signal SIGNAL (POSIX only)
//   report-signals         print "session: own|shared\n", then "blocked:" and "ignored:" lines
//                          naming which of INT TERM HUP PIPE are blocked or ignored (POSIX only)
//   exit:CODE              end with exit code CODE (32 bits on Windows, 8 on POSIX)
//   print:TEXT             write TEXT and a line feed to standard output; TEXT may hold ':' but
//                          not ',' (the step separator)
//   print-err:TEXT         the same to standard error
//   make-datadir           create the folder "mysql" in the folder named by the argument
//                          "--datadir=<folder>", and the version record "mysql_upgrade_info"
//                          holding engineVersion beside it, as the database's install tool does
//   dump[:incomplete]      write a small dump of the databases named after "--databases" to the
//                          file named by "--result-file=<file>", as the dump tool does; with
//                          "incomplete" without its last line "-- Dump completed on ..."
//   stamp:LABEL            append "LABEL <ms> <pid>\n" to the events file (see below)
//   serve:HOST:PORT[:STOPDELAY]
//                          listen on the IPv4 address HOST, port PORT, and accept connections
//                          for good, each read until the peer closes it. A connection that sent
//                          "shutdown" is a stop request: stamp "shutdown-request", wait STOPDELAY
//                          ms (0 when not given), stamp "stopped" and end with exit code 0. A
//                          connection that sends nothing (a readiness probe) is just closed.
//                          A listener that cannot be made is reported and ends with exit code 2.
//   end-after:MS:CODE      end with exit code CODE MS milliseconds from now, whatever the steps
//                          after it are doing then (a server that serves a while, then ends)
//   end-on-file:FILE:CODE  end with exit code CODE once the file FILE exists, whatever the steps
//                          after it are doing then; the file is first renamed to FILE.taken, so
//                          that the next start with the same steps runs on. FILE may hold ':'
//   send:HOST:PORT:TEXT    connect to HOST:PORT, send TEXT and close (what the database's
//                          administration tool does to stop the server); when the connection
//                          fails, print the reason on standard error and end with exit code 1
//   apache-parent:PORT[:ignore-stop]
//                          Apache's parent process: makes ready for its graceful stop (Windows:
//                          creates the event apacheShutdownEventName(<own pid>), which Apache's
//                          parent waits on; POSIX: SIGWINCH), listens on 0.0.0.0:PORT itself
//                          where Apache's parent holds the socket (POSIX, prefork), and starts a
//                          copy of itself with the same arguments and apacheParentVariable=<own
//                          pid> added to its environment: Apache's child. When the graceful stop
//                          is asked for it stamps "graceful-stop", ends the child and ends with
//                          exit code 0; with "ignore-stop" it never heeds the request (it still
//                          creates the event) and runs until it is killed. Ends with exit code 2
//                          when the event or the child cannot be made.
//   apache-child:PORT      Apache's child process: listens on 0.0.0.0:PORT and accepts as serve
//                          does where the child holds the socket (Windows); elsewhere it just
//                          runs until it is ended
//
// Which steps run: the variable PELLUVIA_STAND_IN_<NAME> when it is set, where NAME is the
// program's own file name without folder and extension, in upper case, '-' written as '_'
// (PELLUVIA_STAND_IN_MYSQL_INSTALL_DB, PELLUVIA_STAND_IN_XDG_OPEN); otherwise PELLUVIA_STAND_IN;
// otherwise the steps for the program's own file name (defaultStepsFor), so that copies under
// the names of real programs behave like them. The per-name variable lets every copy started by
// one launcher, which passes its whole environment on, get steps of its own. The defaults:
//   mysql_install_db  record,make-datadir
//   mysqld            record,serve:127.0.0.1:33069
//   mysql             record
//   mysqladmin        record,send:127.0.0.1:33069:shutdown
//   php               record,serve:0.0.0.0:8080
//   mysql_upgrade     record
//   mysqldump         record,dump
//   cmd, xdg-open     record
//   httpd             record,apache-parent:8080
// Any other name just exits with code 0.
//
// A start whose first argument is "--version" runs the steps of PELLUVIA_STAND_IN_<NAME>_VERSION
// instead, by default, for "mysqld", "print:" followed by versionLine: the server's answer to
// "--version". Such a start writes no record unless its steps ask for one.
// A start whose first argument is "-t" (Apache's configuration check) runs the steps of
// PELLUVIA_STAND_IN_<NAME>_CHECK instead, by default, for "httpd", "record": the check passes.
// A start with apacheParentVariable in its environment (Apache's child, started by the
// apache-parent step) runs the steps of PELLUVIA_STAND_IN_<NAME>_CHILD instead, by default, for
// "httpd", "record,apache-child:8080".
// An unknown step is reported on standard error and ends the program with exit code 2.
//
// Records go to the file PELLUVIA_STAND_IN_RECORD, or to standard output when it is unset. Each
// record is a block of "key=value" lines ended by a line "end"; in values a backslash is written
// as "\\", a line feed as "\n" and a carriage return as "\r". Keys, in this order:
//   pid            the process id, in decimal
//   commandLine    the raw command line (GetCommandLineW; on POSIX the arguments joined by blanks)
//   program        the program as the C runtime parsed it (argv[0])
//   argument       one line per argument, in order (argv[1...], as the C runtime parsed them)
//   currentFolder  the current folder at start
//   startup        Windows: how the program was asked to show itself, from GetStartupInfoW, as
//                  "flags=0x<8 hex digits> show=<wShowWindow>"; empty on POSIX
//   environment    one line per environment entry, in the system's order
//
// Events go to the file PELLUVIA_STAND_IN_EVENTS (nowhere when it is unset), one line each, in
// one write: the label, the time in milliseconds on the steady clock (steadyMilliseconds), and
// the process id. The steady clock is the system-wide monotonic one on both platforms, so the
// times of different programs, tests included, can be compared.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia::standin {

inline constexpr const char* behaviourVariable = "PELLUVIA_STAND_IN";
inline constexpr const char* recordVariable = "PELLUVIA_STAND_IN_RECORD";
inline constexpr const char* eventsVariable = "PELLUVIA_STAND_IN_EVENTS";

// Apache's parent on Windows names itself to its child process in this variable; the stand-in's
// apache-parent step does the same, and a start that finds it runs the child's steps.
inline constexpr const char* apacheParentVariable = "AP_PARENT_PID";

// The event Apache's parent process `pid` waits on for its graceful stop on Windows.
inline std::string apacheShutdownEventName(uint32_t pid) {
    return "ap" + std::to_string(pid) + "_shutdown";
}

// The version the database stand-ins claim to be: the install tool's record and the server's
// "--version" line name it.
inline constexpr std::string_view engineVersion = "10.11.6-MariaDB";
inline constexpr std::string_view versionLine = "mysqld  Ver 10.11.6-MariaDB for Win64 on AMD64 (stand-in)";

// The variable that chooses the steps of the program named `name` (its file name without
// folder and extension): "mysql_install_db" -> "PELLUVIA_STAND_IN_MYSQL_INSTALL_DB".
inline std::string behaviourVariableFor(std::string_view name) {
    std::string variable = std::string(behaviourVariable) + "_";
    for (char c : name) {
        variable += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return variable;
}

// Milliseconds on the system-wide monotonic clock: CLOCK_MONOTONIC on Linux; on Windows the
// C++ runtime reads QueryPerformanceCounter, which Wine serves from the same monotonic clock.
inline uint64_t steadyMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// One line of the events file.
struct Event {
    std::string label;
    uint64_t milliseconds = 0;
    uint32_t pid = 0;
};

struct Record {
    uint32_t pid = 0;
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
    line("pid", std::to_string(record.pid));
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
        if (key == "pid") current.pid = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "commandLine") current.commandLine = std::move(value);
        else if (key == "program") current.program = std::move(value);
        else if (key == "argument") current.arguments.push_back(std::move(value));
        else if (key == "currentFolder") current.currentFolder = std::move(value);
        else if (key == "startup") current.startup = std::move(value);
        else if (key == "environment") current.environment.push_back(std::move(value));
    }
    return records;
}

inline std::string formatEvent(const Event& event) {
    return event.label + " " + std::to_string(event.milliseconds) + " " + std::to_string(event.pid) + "\n";
}

// Every complete line of an events file, in order.
inline std::vector<Event> parseEvents(std::string_view text) {
    std::vector<Event> events;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        const std::string line(text.substr(0, end));
        text.remove_prefix(end + 1);
        const size_t pidAt = line.rfind(' ');
        const size_t timeAt = pidAt == std::string::npos || pidAt == 0 ? std::string::npos : line.rfind(' ', pidAt - 1);
        if (timeAt == std::string::npos) continue;
        Event event;
        event.label = line.substr(0, timeAt);
        event.milliseconds = std::strtoull(line.c_str() + timeAt + 1, nullptr, 10);
        event.pid = static_cast<uint32_t>(std::strtoul(line.c_str() + pidAt + 1, nullptr, 10));
        events.push_back(std::move(event));
    }
    return events;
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
uint32_t processId();

// Apache's graceful stop and its child process, for the apache-parent and apache-child steps.
// Makes this process ready to receive the graceful stop: Windows creates the event
// apacheShutdownEventName(processId()); POSIX blocks SIGWINCH, so call it before any thread
// starts. False with the reason in `error` when that fails.
bool prepareForGracefulStop(std::string& error);
// Waits until the graceful stop is asked for.
void waitForGracefulStop();
// Whether Apache's parent holds the listening socket itself: POSIX, where the prefork parent
// binds the port; not on Windows, where the child process does.
bool apacheParentListens();
// A copy of this program that runs on, with the same arguments and `variable`=`value` added to
// the environment. Its handle (Windows) or process id (POSIX); none with the reason in `error`.
std::optional<int64_t> startCopyOfSelf(const std::string& variable, const std::string& value, std::string& error);
// Kills a copy startCopyOfSelf started and waits until it has ended.
void endCopy(int64_t copy);

// TCP over IPv4 for the serve and send steps. A socket is held as a number, -1 for none. The
// functions that can fail set `error` to the reason ("bind 127.0.0.1:33069: <system text>").
using Socket = int64_t;
Socket listenTcp(const std::string& host, uint16_t port, std::string& error);
// Waits for the next connection; -1 when accepting failed.
Socket acceptTcp(Socket listener);
Socket connectTcp(const std::string& host, uint16_t port, std::string& error);
// Everything the peer sends until it closes its side (or the connection fails).
std::string receiveUntilClosed(Socket socket);
bool sendAll(Socket socket, std::string_view bytes);
void closeSocket(Socket socket);

}  // namespace pelluvia::standin
