// The stand-in's steps; what they do is described in stand_in.h.
#include <charconv>
#include <optional>
#include <thread>

#include "common/environment.h"
#include "common/files.h"
#include "common/paths.h"
#include "tests/stand-ins/stand_in.h"

namespace pelluvia::standin {
namespace {

// Runs a list of steps that stands in for a real program, chosen by the program's own file name,
// its first argument and its environment. main picks the step text, parseSteps splits it into Step
// values, and run carries them out in order on the main thread. Some steps never return (serving,
// the Apache roles, exit), so steps listed after them are not reached. Others leave a detached
// thread behind that can end the whole process while later steps run. A malformed step goes
// through fail, which ends the process with code 2.
struct Step {
    std::string name;
    std::vector<std::string> parameters;
};

// "name:p1:p2,name2" into steps.
std::vector<Step> parseSteps(std::string_view text) {
    // Each Step owns copies of its strings, so the result stays valid after the step text is gone.
    // "record,,exit:3" gives two steps, because empty items are dropped.
    std::vector<Step> steps;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        Step step;
        size_t colon = item.find(':');
        step.name = std::string(item.substr(0, colon));
        while (colon != std::string_view::npos) {
            item.remove_prefix(colon + 1);
            colon = item.find(':');
            step.parameters.emplace_back(item.substr(0, colon));
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// The steps for a program started under its own name, for copies named after real programs:
// what the launcher relies on each of them to do when all goes well.
std::string defaultStepsFor(std::string_view programName) {
    if (programName == "mysql_install_db") return "record,make-datadir";
    if (programName == "mysqld") return "record,serve:127.0.0.1:33069";
    if (programName == "mysql" || programName == "mysql_upgrade") return "record";
    if (programName == "mysqladmin") return "record,send:127.0.0.1:33069:shutdown";
    if (programName == "php") return "record,serve:0.0.0.0:8080";
    if (programName == "mysqldump") return "record,dump";
    if (programName == "cmd" || programName == "xdg-open") return "record";
    if (programName == "httpd") return "record,apache-parent:8080";
    return "";
}

// The steps of a start that is not the program's usual one: "--version" first, Apache's
// configuration check ("-t" first), or Apache's child process.
struct Variant {
    // Appended to behaviourVariableFor(name), so "httpd" with "_CHECK" reads
    // PELLUVIA_STAND_IN_HTTPD_CHECK.
    std::string suffix;  // of the variable that chooses the steps
    std::string defaultSteps;
};

std::optional<Variant> variantOf(std::string_view programName, const std::vector<std::string>& arguments) {
    // Element 0 is the program itself, so the first real argument is element 1. The arguments are
    // tested before the environment: "--version" or "-t" wins even when apacheParentVariable is
    // set.
    const std::string_view first = arguments.size() > 1 ? std::string_view(arguments[1]) : std::string_view();
    if (first == "--version") {
        // This text goes through parseSteps like any other, so a comma in versionLine would split
        // it into two steps.
        return Variant{"_VERSION", programName == "mysqld" ? "print:" + std::string(versionLine) : ""};
    }
    if (first == "-t") return Variant{"_CHECK", programName == "httpd" ? "record" : ""};
    if (pelluvia::getEnvironmentVariable(apacheParentVariable)) {
        return Variant{"_CHILD", programName == "httpd" ? "record,apache-child:8080" : ""};
    }
    return std::nullopt;
}

// The program's own file name without folder and extension.
std::string programName() {
    // When the path cannot be found the name stays empty, which matches no default steps.
    const pelluvia::Result<std::string> self = pelluvia::executablePath();
    std::string name = self ? *self : std::string();
    // The folder goes before the extension: "/opt/v1.2/mysqld" becomes "mysqld", while cutting at
    // the last dot first would leave "/opt/v1". Both kinds of slash count, and just the last
    // extension is removed.
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

// Being noreturn, it lets callers use a checked value straight after the check, with no else
// branch.
[[noreturn]] void fail(std::string_view message) {
    writeErr("pelluvia-stand-in: " + std::string(message) + "\n");
    exitWith(2);
}

// Gives parameter `index` as an unsigned decimal number, or ends the program. A missing, empty,
// signed or overflowing parameter is refused.
uint64_t number(const Step& step, size_t index) {
    if (index >= step.parameters.size()) fail("step " + step.name + " needs more numbers");
    const std::string& text = step.parameters[index];
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end must be compared too: "12ms" parses as 12 but leaves "ms" over.
    if (error != std::errc() || end != text.data() + text.size()) fail("not a number in step " + step.name + ": " + text);
    return value;
}

void record() {
    Record record;
    record.pid = processId();
    record.commandLine = rawCommandLine();
    std::vector<std::string> arguments = parsedArguments();
    // Guards both arguments[0] and begin() + 1, which need at least one element.
    if (!arguments.empty()) {
        record.program = arguments[0];
        record.arguments.assign(arguments.begin() + 1, arguments.end());
    }
    record.currentFolder = currentFolderAtStart();
    record.startup = startupSettings();
    record.environment = environmentEntries();
    // The record is formatted whole and handed over in a single append, so that its lines stay
    // together when several programs share one record file.
    const std::string text = formatRecord(record);
    const std::optional<std::string> file = getEnvironmentVariable(recordVariable);
    if (!file) {
        writeOut(text);
    } else if (!appendToFile(*file, text)) {
        fail("cannot write the record to " + *file);
    }
}

void interleave(uint64_t total, size_t size) {
    // A size of 0 would give empty chunks, `written` would never grow and the loop would not end.
    if (size == 0) fail("interleave needs a chunk size above 0");
    for (uint64_t index = 0, written = 0; written < total; ++index) {
        // The last chunk is cut to what is left: a total of 10 with size 4 writes 4, 4 and 2
        // bytes, to standard output, standard error and standard output again.
        const std::string chunk = interleavedChunk(index, static_cast<size_t>(std::min<uint64_t>(size, total - written)));
        if (index % 2 == 0) writeOut(chunk);
        else writeErr(chunk);
        written += chunk.size();
    }
}

// The parameters from `first` on, put back together with the ':' that separated them.
std::string text(const Step& step, size_t first) {
    std::string out;
    for (size_t i = first; i < step.parameters.size(); ++i) {
        if (i > first) out += ':';
        out += step.parameters[i];
    }
    return out;
}

uint16_t port(const Step& step, size_t index) {
    const uint64_t value = number(step, index);
    // Checked before the cast, which would otherwise wrap 65536 to port 0. Indexing the parameter
    // here is in range because number() has already ended the program if it is missing.
    if (value > 65535) fail("not a port in step " + step.name + ": " + step.parameters[index]);
    return static_cast<uint16_t>(value);
}

void stamp(const std::string& label) {
    const std::optional<std::string> file = getEnvironmentVariable(eventsVariable);
    if (!file) return;
    const std::string line = formatEvent(Event{label, steadyMilliseconds(), processId()});
    if (!appendToFile(*file, line)) fail("cannot write the event to " + *file);
}

void makeDataFolder() {
    const std::string option = "--datadir=";
    // The first matching argument decides; later ones are not looked at.
    for (const std::string& argument : parsedArguments()) {
        if (!argument.starts_with(option)) continue;
        const std::string dataFolder = argument.substr(option.size());
        // Creating the inner "mysql" folder also creates the data folder, which must exist before
        // the version file is written into it. A MaybeError that tests false means success.
        pelluvia::MaybeError error = pelluvia::createDirectories(pelluvia::joinPath({dataFolder, "mysql"}));
        if (!error) {
            error = pelluvia::writeWholeFile(pelluvia::joinPath({dataFolder, "mysql_upgrade_info"}),
                                             std::string(engineVersion));
        }
        if (error) fail(error->text);
        return;
    }
    fail("make-datadir needs an argument " + option);
}

// The dump step: writes to the file named by "--result-file=<file>" a small dump of the
// databases named after "--databases", as the dump tool does; with `completed` false it leaves
// out the last line, as a dump that stopped half-way does.
void writeDump(bool completed) {
    const std::string option = "--result-file=";
    std::string resultFile;
    std::string dump = "-- Dump of the stand-in\n";
    bool databases = false;
    for (const std::string& argument : parsedArguments()) {
        if (argument.starts_with(option)) resultFile = argument.substr(option.size());
        // Tested before the flag is set below, so "--databases" is not taken for a database
        // itself. Every argument after it is, so options belong before it: "--result-file=a.sql
        // --databases shop blog" dumps shop and blog.
        if (databases) {
            dump += "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `" + argument + "`;\nUSE `" + argument + "`;\n";
        }
        if (argument == "--databases") databases = true;
    }
    if (resultFile.empty()) fail("dump needs an argument " + option);
    if (completed) dump += "-- Dump completed on 2026-12-17 14:00:00\n";
    if (pelluvia::MaybeError error = pelluvia::writeWholeFile(resultFile, dump)) fail(error->text);
}

// One connection of the serve step, on a thread of its own so that a client that keeps its
// connection open never holds up the others.
void answer(Socket connection, uint32_t stopDelayMs) {
    // Returns once the peer closes its side, so a stop request takes effect after the client has
    // closed, not when its bytes arrive.
    const std::string request = receiveUntilClosed(connection);
    closeSocket(connection);
    if (request.find("shutdown") == std::string::npos) return;
    // The two stamps enclose the delay, so the events file shows when the stop was asked for and
    // when it was finished. exitWith then ends the whole process, not just this thread.
    stamp("shutdown-request");
    sleepMilliseconds(stopDelayMs);
    stamp("stopped");
    exitWith(0);
}

Socket mustListen(const std::string& host, uint16_t listenPort) {
    std::string error;
    const Socket listener = listenTcp(host, listenPort, error);
    if (listener < 0) fail(error);
    return listener;
}

[[noreturn]] void acceptForGood(Socket listener, uint32_t stopDelayMs) {
    for (;;) {
        const Socket connection = acceptTcp(listener);
        if (connection < 0) {
            // A short pause keeps a lasting accept failure from turning this loop into a busy one.
            sleepMilliseconds(10);
            continue;
        }
        // The new thread takes over the connection and closes it in answer(). Nothing joins it; it
        // ends by itself or with the process.
        std::thread(answer, connection, stopDelayMs).detach();
    }
}

[[noreturn]] void serve(const std::string& host, uint16_t listenPort, uint32_t stopDelayMs) {
    acceptForGood(mustListen(host, listenPort), stopDelayMs);
}

[[noreturn]] void runForGood() {
    // Keeps the main thread from returning to main, whose exitWith(0) would end the other threads
    // too.
    for (;;) sleepMilliseconds(60'000);
}

[[noreturn]] void apacheParent(uint16_t listenPort, bool ignoreStop) {
    std::string error;
    // First, while this is the only thread: on POSIX the signal stays blocked in every thread.
    if (!prepareForGracefulStop(error)) fail(error);
    // mustListen is evaluated on this thread before the new one starts, so a port that cannot be
    // bound ends the program before a child exists.
    if (apacheParentListens()) std::thread(acceptForGood, mustListen("0.0.0.0", listenPort), 0u).detach();
    // The variable makes variantOf choose the child's steps in the copy. Without it the copy would
    // run the parent's steps and start a further copy of its own.
    const std::optional<int64_t> child = startCopyOfSelf(apacheParentVariable, std::to_string(processId()), error);
    if (!child) fail(error);
    if (ignoreStop) runForGood();
    waitForGracefulStop();
    // The child is ended before this process exits, as it would otherwise run on by itself.
    stamp("graceful-stop");
    endCopy(*child);
    exitWith(0);
}

[[noreturn]] void apacheChild(uint16_t listenPort) {
    // Parent and child ask the same question, so one of them binds the port and the other leaves
    // it alone.
    if (apacheParentListens()) runForGood();
    serve("0.0.0.0", listenPort, 0);
}

// The end-after step: a thread that ends the program later, while the steps after it run.
void endAfter(uint32_t milliseconds, uint32_t code) {
    // The values are captured by copy because this function returns while the thread still sleeps.
    // The step needs something long-running after it: "end-after:500:3" alone ends at once with
    // code 0, since main runs out of steps first.
    std::thread([milliseconds, code] {
        sleepMilliseconds(milliseconds);
        exitWith(code);
    }).detach();
}

// The end-on-file step. Renaming the file away is how the end is both noticed and claimed: only
// one program ends for each time the file is made.
void endOnFile(const std::string& file, uint32_t code) {
    // renameFile gives an error while the file is missing, which keeps the loop polling every 20
    // ms; the first rename that succeeds leaves the loop.
    std::thread([file, code] {
        while (pelluvia::renameFile(file, file + ".taken")) sleepMilliseconds(20);
        exitWith(code);
    }).detach();
}

void sendAndClose(const std::string& host, uint16_t toPort, const std::string& bytes) {
    std::string error;
    const Socket connection = connectTcp(host, toPort, error);
    if (connection < 0) {
        writeErr("pelluvia-stand-in: " + error + "\n");
        // Code 1 keeps a failed connection apart from a badly written step, which ends with code
        // 2.
        exitWith(1);
    }
    sendAll(connection, bytes);
    // The serve step reads until the peer closes, so this close is what lets it act on the text.
    closeSocket(connection);
}

// Names and parameters are checked when a step's turn comes, so the steps before a faulty one have
// already taken effect.
void run(const Step& step) {
    if (step.name == "record") {
        record();
    } else if (step.name == "interleave") {
        interleave(number(step, 0), static_cast<size_t>(number(step, 1)));
    } else if (step.name == "read-input") {
        writeOut("input: " + std::to_string(readInputToEnd()) + " bytes\n");
    } else if (step.name == "write-handle") {
        const uint64_t value = number(step, 0);
        const bool written = writeToHandleValue(value, "leaked through an inherited handle\n");
        writeOut("write-handle " + std::to_string(value) + (written ? ": written\n" : ": failed\n"));
    } else if (step.name == "sleep") {
        sleepMilliseconds(static_cast<uint32_t>(number(step, 0)));
    } else if (step.name == "raise") {
        if (!raiseSignal(static_cast<int>(number(step, 0)))) fail("no signal to raise here");
    } else if (step.name == "report-signals") {
        const std::optional<std::string> report = signalReport();
        if (!report) fail("no signals to report here");
        writeOut(*report);
    } else if (step.name == "exit") {
        exitWith(static_cast<uint32_t>(number(step, 0)));
    } else if (step.name == "print") {
        writeOut(text(step, 0) + "\n");
    } else if (step.name == "print-err") {
        writeErr(text(step, 0) + "\n");
    } else if (step.name == "make-datadir") {
        makeDataFolder();
    } else if (step.name == "dump") {
        writeDump(step.parameters.empty() || step.parameters[0] != "incomplete");
    } else if (step.name == "stamp") {
        stamp(text(step, 0));
    } else if (step.name == "serve") {
        // Needed because parameters[0] is read directly below; a missing port is caught by
        // number().
        if (step.parameters.empty()) fail("serve needs a host and a port");
        serve(step.parameters[0], port(step, 1),
              step.parameters.size() > 2 ? static_cast<uint32_t>(number(step, 2)) : 0);
    } else if (step.name == "apache-parent") {
        const bool ignoreStop = step.parameters.size() > 1 && step.parameters[1] == "ignore-stop";
        apacheParent(port(step, 0), ignoreStop);
    } else if (step.name == "apache-child") {
        apacheChild(port(step, 0));
    } else if (step.name == "end-after") {
        endAfter(static_cast<uint32_t>(number(step, 0)), static_cast<uint32_t>(number(step, 1)));
    } else if (step.name == "end-on-file") {
        if (step.parameters.size() < 2) fail("end-on-file needs a file and a code");
        // The last parameter is the code and the rest, joined again, is the file:
        // "end-on-file:C:/tmp/stop:3" gives code 3 and the file "C:/tmp/stop".
        const uint64_t code = number(step, step.parameters.size() - 1);
        Step file = step;
        file.parameters.pop_back();
        endOnFile(text(file, 0), static_cast<uint32_t>(code));
    } else if (step.name == "send") {
        if (step.parameters.empty()) fail("send needs a host, a port and a text");
        sendAndClose(step.parameters[0], port(step, 1), text(step, 2));
    } else {
        fail("unknown step: " + step.name);
    }
}

}  // namespace
}  // namespace pelluvia::standin

int main() {
    using namespace pelluvia::standin;
    // The current folder is taken before any step, as a server would see it at its start.
    currentFolderAtStart();
    const std::string name = programName();
    std::string steps;
    const std::vector<std::string> arguments = parsedArguments();
    if (const std::optional<Variant> variant = variantOf(name, arguments)) {
        // The general PELLUVIA_STAND_IN is not consulted here, so steps set there for a usual
        // start do not run for a version query, a configuration check or an Apache child.
        const std::optional<std::string> chosen = pelluvia::getEnvironmentVariable(behaviourVariableFor(name) + variant->suffix);
        steps = chosen ? *chosen : variant->defaultSteps;
    } else {
        std::optional<std::string> chosen = pelluvia::getEnvironmentVariable(behaviourVariableFor(name));
        if (!chosen) chosen = pelluvia::getEnvironmentVariable(behaviourVariable);
        steps = chosen ? *chosen : defaultStepsFor(name);
    }
    for (const Step& step : parseSteps(steps)) run(step);
    // Ends the process even while threads from end-after or end-on-file are still waiting.
    exitWith(0);
}
