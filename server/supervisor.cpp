#include "server/supervisor.h"

#include <algorithm>

#include "common/text.h"
#include "server/console.h"
#include "server/leftovers.h"
#include "server/log.h"
#include "server/port_probe.h"
#include "server/shutdown.h"

namespace pelluvia {

namespace {

using Clock = std::chrono::steady_clock;

// How often the watch looks at both servers' processes.
constexpr std::chrono::seconds lookEvery{1};

std::string seconds(std::chrono::seconds pause) {
    return std::to_string(pause.count()) + (pause.count() == 1 ? " second" : " seconds");
}

}  // namespace

std::chrono::seconds restartPause(size_t endsInWindow) {
    static constexpr std::chrono::seconds pauses[] = {std::chrono::seconds(0), std::chrono::seconds(5),
                                                      std::chrono::seconds(30), std::chrono::seconds(60)};
    const size_t index = std::clamp<size_t>(endsInWindow, 1, std::size(pauses)) - 1;
    return pauses[index];
}

Supervisor::Supervisor(const LaunchLayout& layout, RunningServer database, WebServer web, WatchReports reports,
                       std::function<void()> giveUp)
    : layout_(layout),
      database_(std::move(database)),
      web_(std::move(web)),
      reports_(std::move(reports)),
      giveUp_(std::move(giveUp)) {
    const Clock::time_point now = Clock::now();
    databaseWatch_.name = "database server";
    databaseWatch_.port = LaunchLayout::dbPort;
    databaseWatch_.logPath = layout.mysqldLog;
    webWatch_.name = "web server";
    webWatch_.port = LaunchLayout::webPort;
    webWatch_.logPath = web_.kind == WebServerKind::apache ? layout.apacheErrorLog : layout.phpLog;
    for (Watched* server : {&databaseWatch_, &webWatch_}) {
        server->lastAnswer = now;
        server->nextProbe = now + WatchRules::probeEvery;
    }
}

Supervisor::~Supervisor() {
    // The launcher ends through endProcess, which never runs this; a test that drops the value
    // ends the watch first.
    stopWatching();
    if (thread_ && thread_->joinable()) thread_->join();
}

void Supervisor::start() {
    // Stop signals are the stop handler's alone: none may end the launcher on the watch's thread.
    withStopSignalsHeldFromNewThreads([this] { thread_.emplace([this] { watch(); }); });
}

void Supervisor::stopWatching() {
    if (thread_ && std::this_thread::get_id() == thread_->get_id()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

const ChildProcess& Supervisor::processOf(const Watched& server) const {
    return &server == &databaseWatch_ ? database_.process : web_.process;
}

void Supervisor::say(const std::string& line) const {
    logf("%s", line);
    printLine(line);
    if (reports_.serverEvent) reports_.serverEvent(line);
}

void Supervisor::watch() {
    // A start again that fails ends in an exception here, never in the end of the launcher.
    FatalThrowsOnThisThread startFailuresThrow;
    if (reports_.status) reports_.status("Serving the application on port " + std::string(LaunchLayout::webPort));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const bool databaseAnswers = look(databaseWatch_, lock);
        if (stopping_) break;
        const bool webAnswers = look(webWatch_, lock);
        if (stopping_) break;
        if (databaseAnswers && webAnswers && reports_.healthy) reports_.healthy();
        wake_.wait_for(lock, lookEvery, [this] { return stopping_; });
    }
}

bool Supervisor::look(Watched& server, std::unique_lock<std::mutex>& lock) {
    const Clock::time_point now = Clock::now();
    if (server.down) {
        if (now >= server.nextStart) startAgain(server, lock);
        return !server.down;
    }
    const ChildProcess& process = processOf(server);
    if (hasEnded(process)) {
        const std::string how = howItEnded(process);
        endWhatIsLeft(server);
        markDown(server, format("The %s stopped unexpectedly (%s).", server.name, how), lock);
        return false;
    }
    if (now < server.nextProbe) return true;
    server.nextProbe = now + WatchRules::probeEvery;
    if (connectOnce(std::string(LaunchLayout::dbHost) + ":" + server.port)) {
        server.lastAnswer = now;
        return true;
    }
    if (now - server.lastAnswer < WatchRules::silentLimit) return false;
    // Running, but deaf: ended with every process it started, and started again.
    endWhatIsLeft(server);
    markDown(server,
             format("The %s has not answered on port %s for %s; it was ended.", server.name, server.port,
                    seconds(WatchRules::silentLimit)),
             lock);
    return false;
}

void Supervisor::endWhatIsLeft(const Watched& server) {
    // Apache's children and PHP's workers outlive a parent that was killed, and go on holding
    // the port: the whole group is ended, and the port given a few seconds to be free.
    const ChildProcess& process = processOf(server);
    (void)killProcessGroup(&process);
    (void)waitForExit(process, 10'000);
    (void)waitUntilNobodyListens(static_cast<uint16_t>(std::stoi(server.port)), std::chrono::seconds(5));
}

void Supervisor::markDown(Watched& server, const std::string& why, std::unique_lock<std::mutex>& lock) {
    const Clock::time_point now = Clock::now();
    server.down = true;
    if (&server == &databaseWatch_) databaseDown_ = true;
    server.ends.push_back(now);
    while (!server.ends.empty() && now - server.ends.front() > WatchRules::endWindow) server.ends.pop_front();
    if (server.ends.size() >= WatchRules::endsToGiveUp) {
        say(format("%s Its log: %s.", why, server.logPath));
        giveUpOn(server, lock);
    }
    const std::chrono::seconds pause = restartPause(server.ends.size());
    server.nextStart = now + pause;
    say(format("%s Its log: %s. Starting it again%s...", why, server.logPath,
               pause.count() == 0 ? "" : " in " + seconds(pause)));
    if (reports_.status) reports_.status(format("Starting the %s again after it stopped", server.name));
    if (reports_.windowNote) {
        reports_.windowNote(format("Pelluvia Server is starting its %s again after it stopped.", server.name));
    }
}

void Supervisor::startAgain(Watched& server, std::unique_lock<std::mutex>& lock) {
    // The same steps as at the start: the database server with its own recovery of an unclean
    // end, the owner check of the port, the password's option file.
    try {
        if (&server == &databaseWatch_) {
            database_ = startDatabase(layout_, false);
        } else {
            web_ = startWebServer(layout_);
        }
    } catch (const StartFailure& failure) {
        // The message's first paragraph says why; the launcher log has all of it.
        const std::string why = failure.message.substr(0, failure.message.find("\n\n"));
        markDown(server, format("The %s could not be started again: %s", server.name, why), lock);
        return;
    }
    const Clock::time_point now = Clock::now();
    server.down = false;
    if (&server == &databaseWatch_) databaseDown_ = false;
    server.lastAnswer = now;
    server.nextProbe = now + WatchRules::probeEvery;
    say(format("The %s is running again.", server.name));
    if (reports_.windowNote && !databaseWatch_.down && !webWatch_.down) reports_.windowNote("");
    if (reports_.status) reports_.status("Serving the application on port " + std::string(LaunchLayout::webPort));
}

void Supervisor::giveUpOn(const Watched& server, std::unique_lock<std::mutex>& lock) {
    const std::string message = format(
        "The %s stopped %s times within %s minutes, so Pelluvia Server stopped trying to start it again, and "
        "has stopped.\n\nThe reason is usually at the end of its log:\n%s\n\nOnce the cause is mended, start "
        "Pelluvia Server again.",
        server.name, std::to_string(WatchRules::endsToGiveUp), std::to_string(WatchRules::endWindow.count()),
        server.logPath);
    stopping_ = true;
    lock.unlock();
    // The other server is stopped in order; the stop returns here, on the watch's own thread.
    if (giveUp_) giveUp_();
    fatalWhileRunning(layout_.logsDir, message, serverKeptEndingStatus);
}

}  // namespace pelluvia
