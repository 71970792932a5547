#include "launcher/leftovers.h"

#include <gtest/gtest.h>

namespace pelluvia {
namespace {

// Lines as Linux writes them: a header, then one socket per line. Port 33069 is 812D, 8080 is 1F90.
const std::string procNetTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:812D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51234 1 0000 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51240 1 0000 100 0 0 10 0\n"
    // A connection to the database port, not a listener.
    "   2: 0100007F:812D 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 51300 1 0000 20 4 30 10 -1\n"
    // A listener on another port, and one on 33069 whose inode is 0 (no owner any more).
    "   3: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 999 1 0000 100 0 0 10 0\n"
    "   4: 00000000:812D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0000 100 0 0 10 0\n";

const std::string procNetTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   33        0 77001 1 0000 100 0 0 10 0\n";

TEST(ListeningSocketInodes, OnlyListenersOnThePortWithAnOwner) {
    EXPECT_EQ(listeningSocketInodes(procNetTcp, 33069), std::vector<uint64_t>{51234});
    EXPECT_EQ(listeningSocketInodes(procNetTcp, 8080), std::vector<uint64_t>{51240});
    EXPECT_EQ(listeningSocketInodes(procNetTcp6, 8080), std::vector<uint64_t>{77001});
    EXPECT_TRUE(listeningSocketInodes(procNetTcp6, 33069).empty());
    EXPECT_TRUE(listeningSocketInodes(procNetTcp, 54321).empty());
    EXPECT_TRUE(listeningSocketInodes("", 8080).empty());
    EXPECT_TRUE(listeningSocketInodes("garbage line\n 0: zz:1F90 x 0A a b c d e f\n", 8080).empty());
}

TEST(SplitProcCommandLine, EachArgumentEndsInANul) {
    using Arguments = std::vector<std::string>;
    using namespace std::string_literals;
    EXPECT_EQ(splitProcCommandLine("/usr/bin/php\0-S\0000.0.0.0:8080\0-t\0/srv/my app\0"s),
              (Arguments{"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/srv/my app"}));
    EXPECT_EQ(splitProcCommandLine("a\0\0b\0"s), (Arguments{"a", "", "b"}));
    EXPECT_EQ(splitProcCommandLine(""), Arguments{});
}

TEST(ClassifyHolder, ServersOfThisInstallationAndEverythingElse) {
    const LaunchLayout posix = deriveLayout("/opt/pelluvia/pelluvia-launcher", "/var/lib", PathStyle::posix);
    const LaunchLayout windows =
        deriveLayout("C:\\Program Files\\Pelluvia Server\\pelluvia-launcher.exe", "C:\\ProgramData", PathStyle::windows);
    struct Case {
        const char* name;
        HolderRules rules;
        std::string program;
        std::vector<std::string> commandLine;
        HolderKind expected;
    };
    const std::vector<Case> cases = {
        {"Debian's server under its own name, started with our my.ini", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/my.ini", "--basedir=/usr", "--socket="},
         HolderKind::databaseServer},
        {"a server over another data folder's my.ini", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/srv/PelluviaERP/my.ini"}, HolderKind::otherProgram},
        {"the system's own database server", HolderRules::posix, "/usr/sbin/mariadbd", {"/usr/sbin/mariadbd"},
         HolderKind::otherProgram},
        {"PHP serving our application folder", HolderRules::posix, "/usr/bin/php8.2",
         {"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/opt/pelluvia/app"}, HolderKind::webServer},
        {"PHP serving another folder", HolderRules::posix, "/usr/bin/php8.2",
         {"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/home/teacher/site"}, HolderKind::otherProgram},
        {"our folder named, but not as the one served", HolderRules::posix, "/usr/bin/python3",
         {"/usr/bin/python3", "-m", "http.server", "8080", "/opt/pelluvia/app"}, HolderKind::otherProgram},
        {"nothing readable", HolderRules::posix, "", {}, HolderKind::otherProgram},
        {"our database server program", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\mysql\\bin\\mysqld.exe", {}, HolderKind::databaseServer},
        {"our database server program, other case", HolderRules::windows,
         "c:\\PROGRAM FILES\\pelluvia server\\Runtime\\MySQL\\bin\\MYSQLD.EXE", {}, HolderKind::databaseServer},
        {"our PHP", HolderRules::windows, "C:\\Program Files\\Pelluvia Server\\runtime\\php\\php.exe", {},
         HolderKind::webServer},
        {"the same program of another install", HolderRules::windows,
         "C:\\xampp\\mysql\\bin\\mysqld.exe", {}, HolderKind::otherProgram},
        {"a program the system would not name", HolderRules::windows, "", {}, HolderKind::otherProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder holder;
        holder.pid = 4242;
        holder.program = c.program;
        holder.commandLine = c.commandLine;
        EXPECT_EQ(classifyHolder(holder, c.rules == HolderRules::posix ? posix : windows, c.rules), c.expected);
    }
}

}  // namespace
}  // namespace pelluvia
