// The commands of pelluvia-backup. Each prints what it did, or why it could not, for a person
// who is not technical, and gives the program's exit status: 0 done, 1 failed, 2 the database
// server is not running, 3 another backup or restore held the data folder's backup lock for the
// 10 s the command waited for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/layout.h"

namespace pelluvia {

// The program's arguments after its name, as UTF-8 (on Windows from the UTF-16 command line).
std::vector<std::string> commandArguments(int argc, char** argv);

// What the program says to a wrong command, and to --help.
std::string usageText();

// How a person starts the server on this system, as the hint for a stopped server names it.
std::string howToStartServer();

// True when the database server answers on 127.0.0.1:33069.
bool databaseServerRunning();

// Lists every backup in the backups folder and in the copy folder, newest first, with its date,
// size and label.
int listBackups(const LaunchLayout& layout);

// Takes one complete backup now, with `label` when it is not empty.
int backUpNow(const LaunchLayout& layout, const std::string& label);

// Restores `file` (a path, or the name of a backup in one of the two folders): checks it, asks
// `ask` for a confirmation unless `yes`, takes a "before-restore" backup, then replaces the
// databases the backup holds with its contents.
int restoreBackup(const LaunchLayout& layout, const std::string& file, bool yes, const std::function<std::string()>& ask);

// A size as people read it: "512 bytes", "3.4 MB".
std::string readableSize(uint64_t bytes);

}  // namespace pelluvia
