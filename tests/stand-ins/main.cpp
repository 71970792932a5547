// The stand-in's steps; what they do is described in stand_in.h.
#include <charconv>
#include <optional>

#include "common/environment.h"
#include "tests/stand-ins/stand_in.h"

namespace pelluvia::standin {
namespace {

struct Step {
    std::string name;
    std::vector<std::string> parameters;
};

// "name:p1:p2,name2" into steps.
std::vector<Step> parseSteps(std::string_view text) {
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

// The steps for a program started under its own name, for copies named after real programs.
std::string defaultStepsFor(std::string_view /*programName*/) {
    return "";
}

std::string programName() {
    const std::vector<std::string> arguments = parsedArguments();
    std::string name = arguments.empty() ? std::string() : arguments[0];
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

[[noreturn]] void fail(std::string_view message) {
    writeErr("pelluvia-stand-in: " + std::string(message) + "\n");
    exitWith(2);
}

uint64_t number(const Step& step, size_t index) {
    if (index >= step.parameters.size()) fail("step " + step.name + " needs more numbers");
    const std::string& text = step.parameters[index];
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) fail("not a number in step " + step.name + ": " + text);
    return value;
}

void record() {
    Record record;
    record.commandLine = rawCommandLine();
    std::vector<std::string> arguments = parsedArguments();
    if (!arguments.empty()) {
        record.program = arguments[0];
        record.arguments.assign(arguments.begin() + 1, arguments.end());
    }
    record.currentFolder = currentFolderAtStart();
    record.startup = startupSettings();
    record.environment = environmentEntries();
    const std::string text = formatRecord(record);
    const std::optional<std::string> file = getEnvironmentVariable(recordVariable);
    if (!file) {
        writeOut(text);
    } else if (!appendToFile(*file, text)) {
        fail("cannot write the record to " + *file);
    }
}

void interleave(uint64_t total, size_t size) {
    if (size == 0) fail("interleave needs a chunk size above 0");
    for (uint64_t index = 0, written = 0; written < total; ++index) {
        const std::string chunk = interleavedChunk(index, static_cast<size_t>(std::min<uint64_t>(size, total - written)));
        if (index % 2 == 0) writeOut(chunk);
        else writeErr(chunk);
        written += chunk.size();
    }
}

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
    const std::optional<std::string> chosen = pelluvia::getEnvironmentVariable(behaviourVariable);
    const std::string steps = chosen ? *chosen : defaultStepsFor(programName());
    for (const Step& step : parseSteps(steps)) run(step);
    exitWith(0);
}
