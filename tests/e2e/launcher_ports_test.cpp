// The launcher works only with servers it started itself: a port another program holds ends the
// start before anything is started on it; a server of ours that ends before it answers ends the
// wait at once; a port another program takes before our server binds it is not taken for ours,
// and that program is named; the stop asks the database port to stop only while our own server
// runs. Every row checks that nothing reached the other program's server and that it still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "server/port_probe.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string databaseLine = "Starting the database engine...\n";
const std::string webServerLine = "Starting the web server...\n";

std::string fatalBlock(const std::string& message, const std::string& logsDir) {
    return "\nERROR: " + message + "\n\n" + (logsDir.empty() ? "" : "Log files are in: " + logsDir + "\n");
}

// Another program that serves a port: a copy of the stand-in, outside the install folder. It
// stamps "shutdown-request" with its own pid if anything asks it to stop. Killed when it goes.
class OtherProgram {
public:
    OtherProgram(const Install& install, const std::string& listen) {
        path_ = joinPath({install.temp("elsewhere"), "other-server"});
        test::copyFile(test::programPath("pelluvia-stand-in"), path_);
        test::setVariable(behaviourVariable("other-server"), "serve:" + listen);
        test::setVariable(std::string(standin::eventsVariable), install.eventsFile());
        ProcessSpec spec;
        spec.program = path_;
        Result<ChildProcess> started = startProcess(spec);
        test::unsetVariable(behaviourVariable("other-server"));
        if (!started) {
            ADD_FAILURE() << started.error().text;
            return;
        }
        process_ = std::move(*started);
        const std::string port = listen.substr(listen.rfind(':') + 1);
        const std::string host = listen.substr(0, listen.rfind(':'));
        const std::string address = (host == "0.0.0.0" ? "127.0.0.1" : host) + ":" + port;
        // Listening once it answers: a refused attempt comes back at once, so the program gets up
        // to 10 s to start.
        for (int attempt = 0; !connectOnce(address); ++attempt) {
            if (attempt == 200) {
                ADD_FAILURE() << "the other program did not answer on port " << port << " within 10 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OtherProgram() {
        if (!process_) return;
        (void)killProcess(&*process_);
        (void)pelluvia::waitForExit(*process_, 10'000);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    bool running() const { return process_ && !hasEnded(*process_); }
    uint32_t pid() const { return process_ ? process_->pid() : 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<ChildProcess> process_;
};

bool anyEventOf(const Install& install, std::string_view label, uint32_t pid) {
    for (const standin::Event& event : install.events(label)) {
        if (event.pid == pid) return true;
    }
    return false;
}

// held:          another program listens before the launcher starts;
// ourServerEnds: our server ends before it answers;
// takenLate:     another program takes the port after the launcher found it free, while our
//                server is still to bind (it sleeps first, then fails to bind and ends);
// takenOnAnotherAddress: the same, but the other program listens on another local address only,
//                so nothing answers the launcher on 127.0.0.1 and our server ends on its bind.
enum class Situation { held, ourServerEnds, takenLate, takenOnAnotherAddress };

std::string situationName(Situation situation) {
    switch (situation) {
    case Situation::held: return " held by another program";
    case Situation::ourServerEnds: return " our server ends";
    case Situation::takenLate: return " taken by another program before our server binds";
    case Situation::takenOnAnotherAddress: return " taken on another address before our server binds";
    }
    return "";
}

struct Row {
    std::string port;
    Situation situation;
};

TEST(LauncherPorts, HeldPortsAndServersThatEndBeforeTheyAnswer) {
    const std::vector<Row> rows = {
        {"33069", Situation::held},
        {"8080", Situation::held},
        {"33069", Situation::ourServerEnds},
        {"8080", Situation::ourServerEnds},
#ifndef _WIN32
        // Whose socket answers is read from the system's table of sockets, which names no owner
        // under Wine: there the launcher falls back to its server still running, and only a
        // Windows computer can show the owner check.
        {"33069", Situation::takenLate},
        {"8080", Situation::takenLate},
        // The web server listens on every address, so a listener on 127.0.0.2 alone makes its
        // bind fail without answering on 127.0.0.1.
        {"8080", Situation::takenOnAnotherAddress},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port + situationName(row.situation));
        Install install;
        const LaunchLayout& layout = install.layout();
        notFirstRun(layout);
        LaunchOptions options;
        std::optional<OtherProgram> other;
        const std::string server = row.port == "33069" ? "mysqld" : "php";
        const std::string listen = (row.port == "33069" ? "127.0.0.1:" : "0.0.0.0:") + row.port;
        const bool takenLate =
            row.situation == Situation::takenLate || row.situation == Situation::takenOnAnotherAddress;
        if (row.situation == Situation::held) {
            other.emplace(install, listen);
            options.portsMayBeInUse = true;
        } else if (row.situation == Situation::ourServerEnds) {
            options.behaviour[server] = "record,stamp:server-started,exit:3";
        } else {
            options.behaviour[server] = "record,sleep:10000,serve:" + listen;
        }
        RunningLauncher launcher(install, options);
        if (takenLate) {
            // The launcher found both ports free and started our server, which has not bound yet.
            ASSERT_TRUE(install.waitForRecord(server).has_value()) << launcher.output();
            other.emplace(install, row.situation == Situation::takenLate ? listen : "127.0.0.2:" + row.port);
        }
        EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(1)) << launcher.output();
        const std::string output = launcher.output();

        if (takenLate) {
            const std::string purpose = row.port == "33069" ? "its database" : "its web server";
            const std::string message = "Pelluvia Server needs port " + row.port + " for " + purpose +
                                        ", but another program is using it: " + other->path() + " (process id " +
                                        std::to_string(other->pid()) +
                                        ").\n\nClose that program, or change the port it uses, then start Pelluvia "
                                        "Server again.";
            const std::string started = row.port == "33069" ? databaseLine : databaseLine + webServerLine;
            EXPECT_EQ(output, started + fatalBlock(message, layout.logsDir));
            // Nothing went to the other program: no client of the database, no stop request.
            EXPECT_EQ(install.records("mysql").size(), row.port == "33069" ? 0u : 1u);
            EXPECT_TRUE(install.records("mysqladmin").empty());
            EXPECT_FALSE(anyEventOf(install, "shutdown-request", other->pid())) << "the other program was asked to stop";
            EXPECT_TRUE(other->running()) << "the other program was ended";
            continue;
        }

        if (row.situation == Situation::held) {
            const std::string purpose = row.port == "33069" ? "its database" : "its web server";
#ifdef _WIN32
            // Wine names no owner for a socket: the port is found taken, its holder stays unnamed.
            const std::string named;
            const std::string who = "another program is using it";
#else
            const std::string holder = other->path() + " (process id " + std::to_string(other->pid()) + ")";
            const std::string named = "Port " + row.port + " is in use by another program: " + holder + ".\n";
            const std::string who = "another program is using it: " + holder;
#endif
            const std::string message = "Pelluvia Server needs port " + row.port + " for " + purpose + ", but " + who +
                                        ".\n\nClose that program, or change the port it uses, then start Pelluvia "
                                        "Server again.";
            EXPECT_EQ(output, named + fatalBlock(message, ""));
            EXPECT_TRUE(install.records().empty()) << "a server stage started something";
            EXPECT_FALSE(anyEventOf(install, "shutdown-request", other->pid())) << "the other program was asked to stop";
            EXPECT_TRUE(other->running()) << "the other program was ended";
            continue;
        }

        const std::vector<standin::Event> started = install.events("server-started");
        ASSERT_EQ(started.size(), 1u);
        ASSERT_TRUE(launcher.endedAt().has_value());
        EXPECT_LT(*launcher.endedAt(), started[0].milliseconds + 15'000) << "waited on for a server that had ended";
        const std::string message =
            row.port == "33069"
                ? databaseLine + fatalBlock("The database did not start within 60 seconds.\n\nDetails were written to:\n" +
                                                layout.mysqldLog,
                                            layout.logsDir)
                : databaseLine + webServerLine +
                      fatalBlock("The web server did not start within 30 seconds.\n\nDetails were written to:\n" +
                                     layout.phpLog,
                                 layout.logsDir);
        EXPECT_EQ(output, message);
        EXPECT_EQ(install.records("mysql").size(), row.port == "33069" ? 0u : 1u);
        EXPECT_TRUE(install.records("mysqladmin").empty());
    }
}

// Our database server ends while the launcher runs and another program takes its port: the stop
// sends that program nothing, kills the web server, and the launcher ends with 0.
TEST(LauncherPorts, TheStopAsksOnlyOurOwnDatabaseServer) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    RunningLauncher launcher(install);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(mysqld && php);
    ProcessWatch database(mysqld->pid);
    const ProcessWatch webServer(php->pid);

    // Our server stops on a request of its own (as after a crash, it is gone), and another
    // program starts listening on its port.
    test::setVariable(std::string(standin::behaviourVariable), "send:127.0.0.1:33069:shutdown");
    ProcessSpec ask;
    ask.program = test::programPath("pelluvia-stand-in");
    ASSERT_EQ(runProcess(ask), std::nullopt);
    test::unsetVariable(std::string(standin::behaviourVariable));
    ASSERT_TRUE(database.waitForEnd(10s).has_value());
    OtherProgram other(install, "127.0.0.1:33069");
    ASSERT_TRUE(other.running());

    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(60s), std::optional<uint32_t>(0)) << launcher.output();
    EXPECT_TRUE(launcher.output().ends_with("\nShutting down Pelluvia Server...\n")) << launcher.output();
    EXPECT_TRUE(install.records("mysqladmin").empty()) << "the administration tool ran";
    EXPECT_FALSE(anyEventOf(install, "shutdown-request", other.pid())) << "the other program was asked to stop";
    EXPECT_TRUE(other.running()) << "the other program was ended";
    EXPECT_TRUE(webServer.waitForEnd(10s).has_value()) << "the web server is still running";
}

}  // namespace
}  // namespace pelluvia::e2e
