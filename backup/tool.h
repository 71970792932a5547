// The commands of pelluvia-backup. Each prints what it did, or why it could not, for a person
// who is not technical, and gives the program's exit status: 0 done, 1 failed, 2 the database
// server is starting or stopping, 3 another backup or restore held the data folder's backup lock
// for the 10 s the command waited for it, 4 Pelluvia Server runs and a restore needs it stopped.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/backup_lock.h"
#include "server/layout.h"
#include "server/leftovers.h"

namespace pelluvia {

// The program's arguments after its name, as UTF-8 (on Windows from the UTF-16 command line).
std::vector<std::string> commandArguments(int argc, char** argv);

// What the program says to a wrong command, and to --help.
std::string usageText();

// True when the database server answers on 127.0.0.1:33069.
bool databaseServerRunning();

// What pelluvia-backup says when a program that is not Pelluvia Server's database server holds
// its port: it names the program as far as the system tells, and says that nothing was sent.
std::string strangerOnDatabasePortMessage(const DatabasePortCheck& port);

// Lists every backup in the backups folder and in the copy folder, newest first, with its date,
// size and label.
int listBackups(const LaunchLayout& layout);

// Takes one complete backup now, with `label` when it is not empty: from the running server, or,
// while Pelluvia Server is stopped, from a database server of its own (backUpWithOwnServer).
int backUpNow(const LaunchLayout& layout, const std::string& label);

// A size as people read it: "512 bytes", "3.4 MB".
std::string readableSize(uint64_t bytes);

// Takes the data folder's backup lock for `operation`, waiting up to 10 s for another holder.
// Nothing, after saying why, when it cannot be had; `status` is then the exit status.
std::optional<BackupLock> takeBackupLock(const LaunchLayout& layout, std::string_view operation, int& status);

// Prints what a new backup did besides being written: its copy, the old backups deleted.
void printBackupOutcome(const BackupOutcome& outcome);

}  // namespace pelluvia
