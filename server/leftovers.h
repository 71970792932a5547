// Servers an earlier run of this installation left running: a launcher ended from outside
// (Task Manager's "End task", kill -9, a crash) or a failed start, which by design leaves its
// servers behind. They hold the launcher's ports and its data, so they are found by who holds
// the ports and stopped before the database stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/layout.h"
#include "server/process.h"

namespace pelluvia {

// A process that listens on one of the launcher's ports.
struct PortHolder {
    uint32_t pid = 0;
    // Its program file: Windows from QueryFullProcessImageNameW, Linux from /proc/<pid>/exe;
    // "" when the system would not tell.
    std::string program;
    // Its arguments, program first (Linux from /proc/<pid>/cmdline, Windows its command line read
    // from the process and split as its C runtime does); empty where unknown.
    std::vector<std::string> commandLine;
    // The process, opened so that it can be stopped: a handle (a pidfd on Linux) names this one
    // process even after its pid has been reused, and killProcess works on it as on a child.
    // None when it could not be opened.
    std::optional<ChildProcess> process;
    // The process runs as the same account as this one (POSIX its real user id, Windows its
    // token's user); false when the system would not tell.
    bool sameAccount = false;
};

enum class HolderKind { databaseServer, webServer, otherProgram };

// How a holder is recognised as a server of this installation, by its command line:
// "--defaults-file=<myIni>" for the database server; for the web server "-t" followed by
// `appDir` and "-d" followed by dataFolderSetting (PHP's built-in server) or "-f" followed by
// `httpdConf` (Apache, its parent and children alike). Each names the data folder: the servers
// of a launcher of the same install over another data folder are never taken for ours.
//  windows: and its program file is `mysqldPath`, `phpPath` or `httpdPath`; paths compare
//           without ASCII case.
//  posix:   the command line alone (Debian's database server runs under its own name).
enum class HolderRules { windows, posix };
#ifdef _WIN32
inline constexpr HolderRules nativeHolderRules = HolderRules::windows;
#else
inline constexpr HolderRules nativeHolderRules = HolderRules::posix;
#endif

HolderKind classifyHolder(const PortHolder& holder, const LaunchLayout& layout,
                          HolderRules rules = nativeHolderRules);

// The inodes of the sockets listening on `port` in the text of /proc/net/tcp or /proc/net/tcp6,
// in table order.
std::vector<uint64_t> listeningSocketInodes(std::string_view procNetTcp, uint16_t port);

// The arguments of a /proc/<pid>/cmdline text, each ended by a NUL.
std::vector<std::string> splitProcCommandLine(std::string_view text);

// Stops what an earlier run of this installation left on ports 33069 and 8080, each logged
// with its process id: the database server the orderly way (the administration tool, up to 60 s
// for its own stop, then a kill), the web server with a kill of every process of it (Apache's
// parent on Windows holds no socket itself and would start a new child). A port held by any other program
// is logged and printed with that program's name and process id; the start then goes on as
// ever. Never fails the start.
void stopLeftovers(const LaunchLayout& layout);

// The defaults file of a database server that a backup command of this installation started for
// itself (a restore, a backup while the school's server is stopped, a test restore): a process of
// this account with "--defaults-file=" naming one of the files the backup code writes for its
// servers, `dataRoot`/my-restore.ini or `dataRoot`/test-restore-<name>/my.ini (windows: and the
// program file is `mysqldPath`, paths compared without ASCII case). None for every other process:
// another account's process naming any file of the data folder is never stopped.
std::optional<std::string> privateServerDefaultsFile(const PortHolder& process, const LaunchLayout& layout,
                                                     HolderRules rules = nativeHolderRules);

// The port= value of a server's defaults file; none when the text has no such line.
std::optional<std::string> portOfDefaultsFile(std::string_view text);

// Stops the database servers that backup commands of this installation started for themselves
// and left running because they were killed: each is logged with its process id, asked to stop
// through the administration tool on the port of its defaults file (the folder's password
// first), given up to 60 s for its own stop, and then killed. Only for a caller that holds the
// backup lock, under which every such server runs: a server found then has nobody using it.
void stopPrivateLeftovers(const LaunchLayout& layout);

// Who holds the database's port (33069), for a client program about to send it the password.
struct DatabasePortCheck {
    bool answers = false;                   // a connection to 127.0.0.1:33069 succeeds
    bool ours = false;                      // this data folder's own database server listens there
    // A listener that is not ours, as far as the system names it: its program ("" when unknown)
    // and process id (0 when unknown).
    std::optional<std::pair<std::string, uint32_t>> stranger;
};

// Looks at the listeners of the database's port. Ours is a listener that classifyHolder calls
// this data folder's database server. A port that answers while no listener's process can be
// seen counts as ours only when unseenListenersAreOurs says so; otherwise it is a stranger's.
DatabasePortCheck checkDatabasePort(const LaunchLayout& layout);

// Waits up to `limit` until no process listens on `port` (killed servers let go of their sockets
// a moment after the kill); true once none does.
bool waitUntilNobodyListens(uint16_t port, std::chrono::milliseconds limit);

// Whether listeners on `port` whose processes this one cannot look into are ours all the same.
// POSIX: when every socket listening on the port belongs to this account (the service's servers
// run in a user namespace of their own, whose processes even its own account cannot look into
// from outside; the account's own programs are trusted with its password anyway). Windows: only
// where the system names no owner for any socket (Wine names process 0 for every one), so that
// nothing can be told.
bool unseenListenersAreOurs(uint16_t port);

// The user ids owning the sockets listening on `port` in the text of /proc/net/tcp or tcp6 (the
// same listeners as listeningSocketInodes), in table order.
std::vector<uint32_t> listeningSocketOwners(std::string_view procNetTcp, uint16_t port);

// Returns when both ports are free; otherwise ends the start through `fatal` with
// portTakenMessage for the first port still held: the launcher never works with a server that
// is not its own. Called after stopLeftovers, before the database stage starts anything. A port
// counts as held when a process is found listening on it, or when it answers on 127.0.0.1 (the
// listener's owner may be hidden: another account's process, or Wine, which names none).
void mustHaveFreePorts();

// Waits up to `timeout` for `server`, just started, to answer on 127.0.0.1:`port`. True once a
// connection succeeds and the socket listening on the port is the server's own; false when the
// server ended or the time ran out first. A port that answers from another program's socket (one
// that took the port between mustHaveFreePorts and the server's own bind) ends the start through
// `fatal` with portTakenMessage naming that program; nothing is sent to it. So does a server that
// ended while another program listens on the port on any address.
bool waitForOwnServer(const ChildProcess& server, std::string_view port, std::chrono::nanoseconds timeout,
                      std::string_view logsDir);

// The message for a port that another program holds: the port, what it is for, the program
// and its process id as far as known (`holder` null, or with an empty program or pid 0, when
// not), and what to do.
std::string portTakenMessage(std::string_view port, const PortHolder* holder);

// ---------------------------------------------------------------------------------------------
// The platform's half.

// The processes that listen on TCP `port` on any local address, this one left out.
std::vector<PortHolder> portHolders(uint16_t port);

// The processes that may run `programPath`, this one left out: Windows those whose program
// file has its file name, Linux those with an argument that starts with `argumentPrefix` (Debian's
// servers run under their own names).
std::vector<PortHolder> processesThatMayRun(const std::string& programPath, std::string_view argumentPrefix);

// True when a socket listening on TCP `port` belongs to `server`. Linux: the socket's inode from
// /proc/net/tcp or tcp6 among the server's descriptors. Windows: the server's process id, or one
// of its descendants' (Apache's child holds its socket), among the sockets' owners in
// GetExtendedTcpTable; where no owner can be read, a server still running counts as the listener.
bool serverListensOn(const ChildProcess& server, uint16_t port);

// The process's arguments, program first; empty when they cannot be read.
std::vector<std::string> processArguments(const ChildProcess& process);

// Waits up to `timeoutMs` for the process to end; true when it has.
bool processEnded(const ChildProcess& process, uint32_t timeoutMs);

}  // namespace pelluvia
