// Database engine upgrades: before the database server starts on an existing data folder, the
// engine's version against the version the folder was last upgraded to. An older engine never
// starts on the folder; a newer one gets a copy of the stopped folder first, and its upgrade
// tool once the server answers.
#pragma once

#include <string>

#include "server/layout.h"

namespace pelluvia {

struct DatabaseUpgrade {
    bool due = false;         // the engine is newer than the folder, or the folder has no record
    std::string fromVersion;  // the folder's record ("" when it has none)
    std::string toVersion;    // the engine's version
    std::string copyDir;      // where the folder was copied before the upgrade
};

// The folder where the stopped data folder is copied before an upgrade, and the note that stays
// beside it until the upgrade tool has succeeded.
std::string upgradeCopyDir(const LaunchLayout& layout);
std::string unfinishedUpgradeNote(const LaunchLayout& layout);

// Run before the database server starts; does nothing on a first run. Reads the folder's record
// (mariadb_upgrade_info, else mysql_upgrade_info, in dbDataDir) and asks the engine for its
// version (mysqld --version, with a time limit). An older engine ends the start through `fatal`;
// a newer one copies the folder to upgradeCopyDir (replacing an earlier copy, unless an upgrade
// after that copy did not finish) and gives an upgrade that is due. The same version: no upgrade,
// and the note of an unfinished upgrade, when one was left, is removed.
DatabaseUpgrade checkDatabaseVersion(const LaunchLayout& layout, bool firstRun);

// Run once the database server answers; does nothing unless the upgrade is due. Runs the
// engine's upgrade tool (10 minutes at most, its output in logs/mysql_upgrade.log and in the
// launcher log); a failure ends the start through `fatal`, naming that log and the copy.
void upgradeDatabase(const LaunchLayout& layout, const DatabaseUpgrade& upgrade);

}  // namespace pelluvia
