#include "tests/e2e/launcher_harness.h"

#include <gtest/gtest.h>

#include <cctype>

#include "common/paths.h"
#include "launcher/process.h"

namespace pelluvia::e2e {

namespace {

#ifdef _WIN32
constexpr std::string_view exe = ".exe";
#else
constexpr std::string_view exe = "";
#endif

const char* const runtimePrograms[][2] = {
    {"mysql", "mysqld"}, {"mysql", "mysql"}, {"mysql", "mysqladmin"}, {"mysql", "mysql_install_db"}, {"php", "php"},
};

}  // namespace

Install::Install(bool withRuntime) {
    dir_ = temp_ / "Pelluvia Server";
    launcher_ = joinPath({dir_, "pelluvia-launcher" + std::string(exe)});
    test::copyFile(test::programPath("pelluvia-launcher"), launcher_);
    if (withRuntime) {
        for (const auto& [folder, name] : runtimePrograms) {
            const std::string bin = std::string(folder) == "php" ? joinPath({dir_, "runtime", "php"})
                                                                 : joinPath({dir_, "runtime", "mysql", "bin"});
            test::copyFile(test::programPath("pelluvia-stand-in"), joinPath({bin, std::string(name) + std::string(exe)}));
        }
        test::writeFile(joinPath({dir_, "app", "index.php"}), "<?php echo 'stand-in app';\n");
    }
    programData_ = temp_ / "Program Data";
    layout_ = deriveLayout(launcher_, programData_);
}

std::string behaviourVariable(std::string_view name) {
    std::string variable = "PELLUVIA_STAND_IN_";
    for (char c : name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return variable;
}

void applyEnvironment(const Install& install, const LaunchOptions& options) {
    if (!options.programData) {
        test::setVariable("ProgramData", install.programData());
    } else if (*options.programData) {
        test::setVariable("ProgramData", **options.programData);
    } else {
        test::unsetVariable("ProgramData");
    }
    for (const auto& [name, steps] : options.behaviour) test::setVariable(behaviourVariable(name), steps);
    for (const auto& [name, value] : options.environment) test::setVariable(name, value);
}

LaunchResult runLauncher(const Install& install, const LaunchOptions& options) {
    applyEnvironment(install, options);
    ProcessSpec spec;
    spec.program = install.launcher();
    const CapturedOutput captured = captureProcess(spec);
    LaunchResult result;
    result.output = captured.output;
    if (captured.error) {
        if (captured.error->kind == ErrorKind::exitStatus) {
            result.exitCode = captured.error->code;
        } else {
            result.startError = captured.error;
            ADD_FAILURE() << "the launcher did not start: " << captured.error->text;
        }
    }
    return result;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::vector<std::string> logMessages(std::string_view logText) {
    std::vector<std::string> messages;
    for (const std::string& line : lines(logText)) {
        // "[2026-12-17 03:12:54] " starts a new entry; other lines continue the one before.
        const bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
        if (!stamped) {
            messages.push_back(line);
            continue;
        }
        const std::string stamp = line.substr(1, 19);
        const std::string layout = "dddd-dd-dd dd:dd:dd";
        for (size_t i = 0; i < layout.size(); ++i) {
            const bool ok = layout[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == layout[i];
            if (!ok) {
                ADD_FAILURE() << "bad time in log line: " << line;
                break;
            }
        }
        messages.push_back(line.substr(22));
    }
    return messages;
}

}  // namespace pelluvia::e2e
