// Keeping both servers serving while the launcher runs: a server that ends, or whose port stops
// answering, is said and started again through the same steps as at the start, with pauses that
// grow; one that keeps ending makes the launcher give up, so that the service manager's own
// restart rules take over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/database.h"
#include "server/layout.h"
#include "server/web_server.h"

namespace pelluvia {

// The launcher's exit status when a server ended too often: neither started again.
inline constexpr int serverKeptEndingStatus = 3;

// The rules of the watch, in one place.
struct WatchRules {
    // How often a server's port is probed.
    static constexpr std::chrono::seconds probeEvery{5};
    // A server whose port accepts no connection this long while its process runs is ended and
    // started again.
    static constexpr std::chrono::seconds silentLimit{30};
    // A server that ended this many times within `endWindow` is not started again.
    static constexpr size_t endsToGiveUp = 5;
    static constexpr std::chrono::minutes endWindow{10};
};

// The pause before the start after a server's `endsInWindow`-th end within the window: at once,
// then 5 s, 30 s, and 60 s from the fourth on.
std::chrono::seconds restartPause(size_t endsInWindow);

// What the launcher tells whoever runs it about the watch.
struct WatchReports {
    // A line of what the launcher does now (systemd's STATUS=).
    std::function<void(const std::string& status)> status;
    // Both servers answered at this round of the watch (systemd's WATCHDOG=1).
    std::function<void()> healthy;
    // A server ended, or is back: the text of the console's line (the Windows service's event log).
    std::function<void(const std::string& line)> serverEvent;
    // While a server is being started again: a sentence for the windows' page when the
    // application cannot be reached; "" once both servers answer again.
    std::function<void(const std::string& note)> windowNote;
};

class Supervisor {
public:
    // Takes the two servers the start brought up. `giveUp` stops both servers in order (the
    // launcher's one stop); the watch calls it before it ends the launcher with
    // serverKeptEndingStatus.
    Supervisor(const LaunchLayout& layout, RunningServer database, WebServer web, WatchReports reports,
               std::function<void()> giveUp);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor();

    // Begins the watch, on a thread of its own.
    void start();

    // Ends the watch for good. A start under way finishes first, so that the stop that follows
    // stops what it started; a pause before a start is cut short and the start left out. Returns
    // at once when called from the watch itself.
    void stopWatching();

    // False while the database server is down or being started again; safe from any thread.
    bool databaseServes() const { return !databaseDown_.load(); }

    // The servers as they run now. Read them after stopWatching: until then a start may replace
    // them. Their addresses never change.
    const RunningServer& database() const { return database_; }
    const WebServer& web() const { return web_; }

private:
    struct Watched {
        std::string name;         // "database server", "web server"
        std::string port;
        std::string logPath;
        bool down = false;        // ended, waiting for its next start
        std::deque<std::chrono::steady_clock::time_point> ends;
        std::chrono::steady_clock::time_point nextStart{};
        std::chrono::steady_clock::time_point lastAnswer{};
        std::chrono::steady_clock::time_point nextProbe{};
    };

    void watch();
    // One look at a server; true when it answers (or ran at its last probe).
    bool look(Watched& server, std::unique_lock<std::mutex>& lock);
    const ChildProcess& processOf(const Watched& server) const;
    void endWhatIsLeft(const Watched& server);
    void markDown(Watched& server, const std::string& why, std::unique_lock<std::mutex>& lock);
    void startAgain(Watched& server, std::unique_lock<std::mutex>& lock);
    [[noreturn]] void giveUpOn(const Watched& server, std::unique_lock<std::mutex>& lock);
    void say(const std::string& line) const;

    const LaunchLayout& layout_;
    RunningServer database_;
    WebServer web_;
    WatchReports reports_;
    std::function<void()> giveUp_;
    Watched databaseWatch_;
    Watched webWatch_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> databaseDown_{false};
    std::optional<std::thread> thread_;
};

}  // namespace pelluvia
