/*
 * Checks how the launcher finds out who holds a port it needs, and whether that is a server of its
 * own left running. The path goes from the kernel's socket table to the inode or user of a
 * listener, then to the arguments of its process, and from there to classifyHolder or
 * privateServerDefaultsFile, which compare program and arguments with the layout. If the holder is
 * a stranger, portTakenMessage words the fatal error. Most tests feed these steps fixed text and
 * hand-filled PortHolder values; only the last one starts a real process.
 */
#include "server/leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/command_line.h"
#include "tests/stand-ins/stand_in.h"
#include "tests/support/support.h"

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

// The IPv6 table has 32 address digits instead of 8, but the port still follows the colon and the
// columns keep their order, so the same functions read both tables.
const std::string procNetTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   33        0 77001 1 0000 100 0 0 10 0\n";

TEST(ListeningSocketInodes, OnlyListenersOnThePortWithAnOwner) {
    // Rows 0, 2 and 4 name port 33069. Row 2 is in state 01, an open connection, and row 4 has
    // inode 0, so only row 0, a listener in state 0A with inode 51234, is left.
    EXPECT_EQ(listeningSocketInodes(procNetTcp, 33069), std::vector<uint64_t>{51234});
    EXPECT_EQ(listeningSocketInodes(procNetTcp, 8080), std::vector<uint64_t>{51240});
    EXPECT_EQ(listeningSocketInodes(procNetTcp6, 8080), std::vector<uint64_t>{77001});
    EXPECT_TRUE(listeningSocketInodes(procNetTcp6, 33069).empty());
    EXPECT_TRUE(listeningSocketInodes(procNetTcp, 54321).empty());
    EXPECT_TRUE(listeningSocketInodes("", 8080).empty());
    // The second line has the right port and the listening state, but a broken address and the
    // letter f where the inode belongs. Lines that cannot be read are skipped and raise no error.
    EXPECT_TRUE(listeningSocketInodes("garbage line\n 0: zz:1F90 x 0A a b c d e f\n", 8080).empty());
}

// The owners of the same listeners, which say whose a listener is when its process is hidden.
TEST(ListeningSocketOwners, TheUserOfEachListenerOnThePort) {
    // Row 4, owned by user 0, is left out here as well: its inode is 0, and counting it would name
    // root as an owner of the port.
    EXPECT_EQ(listeningSocketOwners(procNetTcp, 33069), std::vector<uint32_t>{1000});
    EXPECT_EQ(listeningSocketOwners(procNetTcp6, 8080), std::vector<uint32_t>{33});
    EXPECT_TRUE(listeningSocketOwners(procNetTcp, 54321).empty());
    EXPECT_TRUE(listeningSocketOwners("", 33069).empty());
}

TEST(SplitProcCommandLine, EachArgumentEndsInANul) {
    using Arguments = std::vector<std::string>;
    using namespace std::string_literals;
    // The s suffix keeps the NULs, where a plain literal would end at the first one. An octal
    // escape takes up to three digits, so \0000 is one NUL followed by the 0 that begins 0.0.0.0.
    EXPECT_EQ(splitProcCommandLine("/usr/bin/php\0-S\0000.0.0.0:8080\0-t\0/srv/my app\0"s),
              (Arguments{"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/srv/my app"}));
    // Two NULs in a row enclose an empty argument, which has to be kept or the later ones would
    // move up a place. The last NUL ends b and does not start another argument.
    EXPECT_EQ(splitProcCommandLine("a\0\0b\0"s), (Arguments{"a", "", "b"}));
    EXPECT_EQ(splitProcCommandLine(""), Arguments{});
}

TEST(ClassifyHolder, ServersOfThisInstallationAndEverythingElse) {
    // Two made-up installations, one per path style, against which the cases below are judged on
    // whatever system the test runs.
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
    // Under the posix rules the program may be the system's own, such as /usr/sbin/mariadbd, so
    // the files and folders in the arguments decide. Under the Windows rules the program must also
    // be the one in our runtime folder, and paths match whatever their case. PHP needs both the
    // served folder after -t and our data folder in its -d setting; Apache needs our httpd.conf
    // after -f. Whatever is missing or unreadable leads to otherProgram, so a server that cannot
    // be recognised is never claimed.
    const std::vector<Case> cases = {
        {"Debian's server under its own name, started with our my.ini", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/my.ini", "--basedir=/usr", "--socket="},
         HolderKind::databaseServer},
        {"a server over another data folder's my.ini", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/srv/PelluviaERP/my.ini"}, HolderKind::otherProgram},
        {"the system's own database server", HolderRules::posix, "/usr/sbin/mariadbd", {"/usr/sbin/mariadbd"},
         HolderKind::otherProgram},
        {"PHP serving our application folder for our data folder", HolderRules::posix, "/usr/bin/php8.2",
         {"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/opt/pelluvia/app", "-d",
          "pelluvia.data_folder=/var/lib/PelluviaERP"},
         HolderKind::webServer},
        {"PHP serving our application folder for another data folder", HolderRules::posix, "/usr/bin/php8.2",
         {"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/opt/pelluvia/app", "-d", "pelluvia.data_folder=/tmp/b/PelluviaERP"},
         HolderKind::otherProgram},
        {"PHP serving another folder", HolderRules::posix, "/usr/bin/php8.2",
         {"/usr/bin/php", "-S", "0.0.0.0:8080", "-t", "/home/teacher/site"}, HolderKind::otherProgram},
        {"our folder named, but not as the one served", HolderRules::posix, "/usr/bin/python3",
         {"/usr/bin/python3", "-m", "http.server", "8080", "/opt/pelluvia/app"}, HolderKind::otherProgram},
        {"nothing readable", HolderRules::posix, "", {}, HolderKind::otherProgram},
        {"our database server, started by a launcher over our data folder", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\mysql\\bin\\mysqld.exe",
         {"C:\\Program Files\\Pelluvia Server\\runtime\\mysql\\bin\\mysqld.exe",
          "--defaults-file=C:\\ProgramData\\PelluviaERP\\my.ini"},
         HolderKind::databaseServer},
        {"the same, every path in another case", HolderRules::windows,
         "c:\\PROGRAM FILES\\pelluvia server\\Runtime\\MySQL\\bin\\MYSQLD.EXE",
         {"mysqld", "--defaults-file=c:\\programdata\\pelluviaerp\\MY.INI"}, HolderKind::databaseServer},
        {"our database server program over another data folder", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\mysql\\bin\\mysqld.exe",
         {"mysqld.exe", "--defaults-file=D:\\Schule\\PelluviaERP\\my.ini"}, HolderKind::otherProgram},
        {"our database server program, command line unreadable", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\mysql\\bin\\mysqld.exe", {}, HolderKind::otherProgram},
        {"another program started with our my.ini", HolderRules::windows, "C:\\xampp\\mysql\\bin\\mysqld.exe",
         {"mysqld.exe", "--defaults-file=C:\\ProgramData\\PelluviaERP\\my.ini"}, HolderKind::otherProgram},
        {"our PHP serving our application", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\php\\php.exe",
         {"C:\\Program Files\\Pelluvia Server\\runtime\\php\\php.exe", "-S", "0.0.0.0:8080", "-t",
          "C:\\Program Files\\Pelluvia Server\\app", "-d", "pelluvia.data_folder=C:\\ProgramData\\PelluviaERP"},
         HolderKind::webServer},
        {"our PHP serving our application, started before it named its data folder", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\php\\php.exe",
         {"php.exe", "-S", "0.0.0.0:8080", "-t", "C:\\Program Files\\Pelluvia Server\\app"}, HolderKind::otherProgram},
        {"our PHP serving another folder", HolderRules::windows,
         "C:\\Program Files\\Pelluvia Server\\runtime\\php\\php.exe",
         {"php.exe", "-S", "0.0.0.0:8080", "-t", "C:\\inetpub\\site"}, HolderKind::otherProgram},
        {"a program the system would not name", HolderRules::windows, "",
         {"mysqld.exe", "--defaults-file=C:\\ProgramData\\PelluviaERP\\my.ini"}, HolderKind::otherProgram},
        {"Debian's Apache on our httpd.conf (its parent or a child)", HolderRules::posix, "/usr/sbin/apache2",
         {"/usr/sbin/apache2", "-f", "/var/lib/PelluviaERP/httpd.conf", "-DFOREGROUND"}, HolderKind::webServer},
        {"the system's own Apache", HolderRules::posix, "/usr/sbin/apache2", {"/usr/sbin/apache2", "-k", "start"},
         HolderKind::otherProgram},
        {"Apache of another data folder", HolderRules::posix, "/usr/sbin/apache2",
         {"/usr/sbin/apache2", "-f", "/srv/PelluviaERP/httpd.conf", "-DFOREGROUND"}, HolderKind::otherProgram},
        {"our Apache's child process on Windows", HolderRules::windows,
         "c:\\program files\\pelluvia server\\runtime\\apache\\bin\\HTTPD.EXE",
         {"httpd.exe", "-d", "C:/Program Files/Pelluvia Server/runtime/apache", "-f",
          "C:\\ProgramData\\PelluviaERP\\httpd.conf", "-DFOREGROUND"},
         HolderKind::webServer},
        {"another Apache on our httpd.conf", HolderRules::windows, "C:\\xampp\\apache\\bin\\httpd.exe",
         {"httpd.exe", "-f", "C:\\ProgramData\\PelluviaERP\\httpd.conf"}, HolderKind::otherProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder holder;
        holder.pid = 4242;
        holder.program = c.program;
        holder.commandLine = c.commandLine;
        // The layout and the rules must be of the same style, or Windows paths would be compared
        // with posix ones and no case could match.
        EXPECT_EQ(classifyHolder(holder, c.rules == HolderRules::posix ? posix : windows, c.rules), c.expected);
    }
}

// Backup commands run database servers of their own on option files in the data folder. The
// function returns that file's path when a process is such a server, and nothing otherwise.
TEST(PrivateServerDefaultsFile, ServersBackupCommandsStartedOnFilesInTheDataFolder) {
    const LaunchLayout posix = deriveLayout("/opt/pelluvia/pelluvia-launcher", "/var/lib", PathStyle::posix);
    const LaunchLayout windows =
        deriveLayout("C:\\Program Files\\Pelluvia Server\\pelluvia-launcher.exe", "C:\\ProgramData", PathStyle::windows);
    const std::string ourMysqld = "C:\\Program Files\\Pelluvia Server\\runtime\\mysql\\bin\\mysqld.exe";
    struct Case {
        const char* name;
        HolderRules rules;
        std::string program;
        std::vector<std::string> commandLine;
        std::optional<std::string> expected;
    };
    // Two places are accepted: my-restore.ini directly in the data folder, and my.ini in a
    // test-restore folder directly below it. The launcher's own my.ini is no private server's
    // file. A bare prefix check would accept PelluviaERP2, and also PelluviaERP/../other, which
    // really leads to /var/lib/other. The path comes back as the command line spelled it, so the
    // Windows case keeps its lower-case letters.
    const std::vector<Case> cases = {
        {"a restore's server", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/my-restore.ini"},
         "/var/lib/PelluviaERP/my-restore.ini"},
        {"a test restore's server, in a folder of its own", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/test-restore-1/my.ini"},
         "/var/lib/PelluviaERP/test-restore-1/my.ini"},
        {"the launcher's own server", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/my.ini"}, std::nullopt},
        {"a file that climbs out of the data folder", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/../other/my-restore.ini"}, std::nullopt},
        {"a folder whose name only starts like the data folder", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP2/my-restore.ini"}, std::nullopt},
        {"the system's own server", HolderRules::posix, "/usr/sbin/mariadbd", {"/usr/sbin/mariadbd"}, std::nullopt},
        {"a restore's server on Windows, paths in another case", HolderRules::windows,
         "c:\\program files\\PELLUVIA SERVER\\runtime\\mysql\\bin\\mysqld.exe",
         {"mysqld.exe", "--defaults-file=c:\\programdata\\pelluviaerp\\my-restore.ini"},
         "c:\\programdata\\pelluviaerp\\my-restore.ini"},
        {"the launcher's own server on Windows", HolderRules::windows, ourMysqld,
         {"mysqld.exe", "--defaults-file=C:\\ProgramData\\PelluviaERP\\my.ini"}, std::nullopt},
        {"another program's server on a file in our data folder", HolderRules::windows, "C:\\xampp\\mysql\\bin\\mysqld.exe",
         {"mysqld.exe", "--defaults-file=C:\\ProgramData\\PelluviaERP\\my-restore.ini"}, std::nullopt},
        {"our program on another data folder", HolderRules::windows, ourMysqld,
         {"mysqld.exe", "--defaults-file=D:\\PelluviaERP\\my-restore.ini"}, std::nullopt},
        {"the password's option file, which no server of ours is started on", HolderRules::posix,
         "/usr/sbin/mariadbd", {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/database-password.cnf"},
         std::nullopt},
        {"another file of a test restore's folder", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/test-restore-1/dump.sql"}, std::nullopt},
        {"a my.ini in another folder of the data folder", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/backups/my.ini"}, std::nullopt},
        {"a test restore's file one folder deeper", HolderRules::posix, "/usr/sbin/mariadbd",
         {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/x/test-restore-1/my.ini"}, std::nullopt},
        {"the root folder itself", HolderRules::posix, "/usr/sbin/mariadbd", {"/usr/sbin/mariadbd", "--defaults-file=/"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder process;
        process.pid = 4242;
        process.program = c.program;
        process.commandLine = c.commandLine;
        // With the account set to match, a refusal in these cases can only come from the program
        // or the file.
        process.sameAccount = true;
        EXPECT_EQ(privateServerDefaultsFile(process, c.rules == HolderRules::posix ? posix : windows, c.rules),
                  c.expected);
    }
}

// Another account's process is never taken for a server of ours, whatever files it names.
TEST(PrivateServerDefaultsFile, AnotherAccountsProcessIsNeverOurs) {
    const LaunchLayout posix = deriveLayout("/opt/pelluvia/pelluvia-launcher", "/var/lib", PathStyle::posix);
    PortHolder process;
    process.pid = 4242;
    process.program = "/usr/sbin/mariadbd";
    process.commandLine = {"/usr/sbin/mariadbd", "--defaults-file=/var/lib/PelluviaERP/my-restore.ini"};
    process.sameAccount = true;
    EXPECT_EQ(privateServerDefaultsFile(process, posix, HolderRules::posix), "/var/lib/PelluviaERP/my-restore.ini");
    // The same process was accepted just above, so the account alone makes the difference here.
    process.sameAccount = false;
    EXPECT_EQ(privateServerDefaultsFile(process, posix, HolderRules::posix), std::nullopt);
}

// The port comes back as text, without the CR of a Windows line end. A file without a port line
// gives nothing, not a default port, so the caller can tell that the port is unknown.
TEST(PortOfDefaultsFile, ThePortLineOfTheServerSection) {
    EXPECT_EQ(portOfDefaultsFile("[mysqld]\nbasedir=/usr\nport=41234\nbind-address=127.0.0.1\n"), "41234");
    EXPECT_EQ(portOfDefaultsFile("[mysqld]\r\nport=41234\r\n"), "41234");
    EXPECT_EQ(portOfDefaultsFile("[mysqld]\nbasedir=/usr\n"), std::nullopt);
}

// The fatal message for a port another program holds: the holder as far as it is known.
TEST(PortTakenMessage, NamesThePortItsPurposeAndTheHolder) {
    // Each message ends in the same advice. It begins with the full stop because the sentence
    // before it ends differently from case to case.
    const std::string advice = ".\n\nClose that program, or change the port it uses, then start Pelluvia Server again.";
    struct Case {
        const char* port;
        uint32_t pid;
        std::string program;
        std::vector<std::string> commandLine;
        bool known;
        std::string expected;
    };
    // The holder is named by its program path, or failing that by its first argument, as with
    // /usr/bin/python3. With neither, only the process id is given, and with no holder at all not
    // even that. The port decides the purpose: 33069 is for the database, 8080 for the web server.
    const std::vector<Case> cases = {
        {"33069", 4242, "C:\\xampp\\mysql\\bin\\mysqld.exe", {}, true,
         "Pelluvia Server needs port 33069 for its database, but another program is using it: "
         "C:\\xampp\\mysql\\bin\\mysqld.exe (process id 4242)"},
        {"8080", 77, "", {"/usr/bin/python3", "-m", "http.server"}, true,
         "Pelluvia Server needs port 8080 for its web server, but another program is using it: /usr/bin/python3 "
         "(process id 77)"},
        {"8080", 77, "", {}, true,
         "Pelluvia Server needs port 8080 for its web server, but another program is using it (process id 77)"},
        {"8080", 0, "", {}, false, "Pelluvia Server needs port 8080 for its web server, but another program is using it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        PortHolder holder;
        holder.pid = c.pid;
        holder.program = c.program;
        holder.commandLine = c.commandLine;
        // A null pointer means that the holder could not be found. The pid of 0 in that case is
        // therefore never printed.
        EXPECT_EQ(portTakenMessage(c.port, c.known ? &holder : nullptr), c.expected + advice);
    }
}

// A running process's arguments, read from the system as its own C runtime would read them: the
// basis on which a server is recognised as one of this installation.
TEST(ProcessArguments, ReadFromTheRunningProcess) {
    // These arguments are hard to carry through a command line: a space, inner quotes, an empty
    // argument, letters outside ASCII and a backslash at the end. Windows hands a process one
    // single string, so quoting when starting and splitting when reading have to be exact
    // opposites. Were they not, a data folder with a space in its name could keep our own server
    // from being recognised.
    const std::vector<std::string> arguments = {"--defaults-file=C:\\Data Folder\\my.ini", "-t", "a \"b\" c", "",
                                                "\u00e4\u0436\\"};
    ProcessSpec spec;
    spec.program = test::programPath("pelluvia-stand-in");
    spec.arguments = arguments;
    // The helper program is told through its environment to sleep, so it is still running while
    // its arguments are read, and the argument list holds nothing but the test's own values.
    spec.environmentAdditions = std::vector<std::string>{std::string(standin::behaviourVariable) + "=sleep:60000"};
    Result<ChildProcess> child = startProcess(spec);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    // The list read from the system begins with the program itself, so the expected one has to as
    // well.
    std::vector<std::string> expected = {spec.program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    // A process that has only just been made may not show its arguments yet.
    std::vector<std::string> read = processArguments(*child);
    // Up to 100 further reads, 50 ms apart, give the process about 5 seconds. After that the last
    // list read is compared as it is, and the test fails with both lists shown.
    for (int attempt = 0; attempt < 100 && read != expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read = processArguments(*child);
    }
    // EXPECT and not ASSERT: a mismatch must not leave the test here, or the sleeping process
    // would be neither killed nor waited for.
    EXPECT_EQ(read, expected);
    (void)killProcess(&*child);
    (void)waitForExit(*child, 10'000);
}

}  // namespace
}  // namespace pelluvia
