// pelluvia-backup: lists the school's backups, takes one now, or restores one. It finds its
// folders as the launcher does (its own folder and ProgramData) and works with the running
// launcher's database server on 127.0.0.1:33069, or, while Pelluvia Server is stopped, with a
// database server of its own.
//
//   pelluvia-backup [list]                  every backup in both folders, newest first
//   pelluvia-backup now [LABEL]             one complete backup now, then rotation
//   pelluvia-backup restore FILE [--yes]    the school's data as it was in FILE, with Pelluvia
//                                           Server stopped
//   pelluvia-backup verify [FILE]           a test restore of FILE (default: the newest backup)
//                                           into a throwaway database server
//   pelluvia-backup --help                  the usage, with status 0
//
// Exit status: 0 done, 1 failed, 2 the database server is starting or stopping (or a wrong
// command), 3 another backup or restore is under way (after waiting 10 s for it), 4 Pelluvia
// Server runs and a restore needs it stopped.
#include <iostream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/tool.h"
#include "backup/verify.h"
#include "common/environment.h"
#include "common/files.h"
#include "common/text.h"
#include "server/console.h"
#include "server/layout.h"

using namespace pelluvia;

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = commandArguments(argc, argv);
    Result<std::string> exePath = executablePath();
    if (!exePath) {
        printLine(format("Could not find my own install location: %v", exePath.error()));
        return 1;
    }
    const LaunchLayout layout = deriveLayout(*exePath, getEnvironmentVariable("ProgramData"));
    const std::string command = arguments.empty() ? "list" : arguments[0];
    const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());

    if ((command == "--help" || command == "-h" || command == "help") && rest.empty()) {
        printLine(usageText());
        return 0;
    }
    if (command == "list" && rest.empty()) return listBackups(layout);
    if (command == "now" && rest.size() <= 1) return backUpNow(layout, rest.empty() ? "" : rest[0]);
    if (command == "restore" && (rest.size() == 1 || (rest.size() == 2 && rest[1] == "--yes"))) {
        return restoreBackup(layout, rest[0], rest.size() == 2, [] {
            std::string answer;
            std::getline(std::cin, answer);
            return answer;
        });
    }
    if (command == "verify" && rest.size() <= 1) return verifyCommand(layout, rest.empty() ? "" : rest[0]);
    printLine(usageText());
    return 2;
}
