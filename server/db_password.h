// The database's password. Started as a service, the launcher gives every account of the
// database server that has no password (the root accounts the install tool made among them) a
// random one, kept in the data folder in a file only the service's account can read (on
// Windows also SYSTEM and Administrators). That file is an option file of the database's
// client programs: each client the launcher or pelluvia-backup starts gets it as its first
// argument (--defaults-extra-file), never the password itself on a command line, and the
// application gets the password in QUORLANE_DB_PASS. Once a folder has a password every start
// uses it; a desktop start on a folder without one leaves the folder as it is.
//
// A new password is written to a pending file first, then set, then the pending file is renamed
// to the kept one: a start that was killed at any step finds the password the server has in one
// of the two files (or the server still has none).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/layout.h"

namespace pelluvia {

// dataRoot joined with "database-password.cnf": the kept password.
std::string passwordFilePath(const LaunchLayout& layout);
// The kept password's path with ".pending" added: a new password not yet known to be set.
std::string pendingPasswordFilePath(const LaunchLayout& layout);
// dataRoot joined with "data" and "files" (beside dbDataDir): the one folder the database server may read files
// from and write files to (secure_file_priv).
std::string databaseFilesDir(const LaunchLayout& layout);

// The first arguments of every database client program: "--defaults-extra-file=<kept
// password file>" when the folder has one, none otherwise.
std::vector<std::string> clientOptionArguments(const LaunchLayout& layout);

// The password the application gets in QUORLANE_DB_PASS: the kept one, or "" when the folder
// has none (or it cannot be read, which readKeptPassword has already ended the start on).
std::string applicationPassword(const LaunchLayout& layout);

// ---------------------------------------------------------------------------------------------
// Pure pieces.

// The option file that keeps `password`: a comment, then a [client] group with the user, the
// password, the host and the port, so that a database tool given it reaches the server.
std::string passwordFileText(std::string_view password);

// The password in such a file: the value of its "password=" line. Nothing when there is none
// or it is empty.
std::optional<std::string> passwordInFileText(std::string_view text);

// Letters and digits from random bytes, each byte used only when it maps evenly onto the 62
// characters (below 248), so every character is equally likely. Gives as many characters as
// the bytes allow.
std::string passwordCharacters(std::string_view randomBytes);

// The query that lists, one "user<TAB>host" line each, the accounts that can sign in without a
// password: not roles, not locked, no authentication string, a password plugin.
std::string passwordlessAccountsQuery();

struct DatabaseAccount {
    std::string user;
    std::string host;
};

// The lines of that query's batch output (escapes undone; Windows line ends accepted).
std::vector<DatabaseAccount> parseAccountList(std::string_view output);

// One ALTER USER statement giving every account `password`; "" for no accounts. Names are
// quoted as SQL strings.
std::string setPasswordStatement(const std::vector<DatabaseAccount>& accounts, std::string_view password);

// The Windows access list of a private file, in the system's SDDL text: protected (nothing
// inherited from the folder), full access for SYSTEM, Administrators and the account whose SID
// (text form) is given, and no one else.
std::string privateFileSddl(std::string_view accountSid);

// ---------------------------------------------------------------------------------------------
// System pieces (db_password_posix.cpp, db_password_win32.cpp).

// A new password of 40 letters and digits from the system's cryptographic random source.
Result<std::string> newRandomPassword();

// Creates the file `path`, which must not exist yet (not even as a link), readable and writable
// by the running account only (on Windows also by SYSTEM and Administrators), writes `bytes`
// and makes them reach the disk.
MaybeError createPrivateFile(const std::string& path, std::string_view bytes);

// True when anything is at the name: a file, a folder, a link (even one that leads nowhere).
bool somethingAt(const std::string& path);

// Reads a file without following a link at its name.
Result<std::string> readPrivateFile(const std::string& path);

// ---------------------------------------------------------------------------------------------
// The launcher's steps.

// A password found in the data folder, and whether it is only pending (not known to be set).
struct KeptPassword {
    std::string password;
    bool pending = false;
};

// Before the database server starts: the kept password, else a pending one, else nothing. A
// file that is there but cannot be read, or holds no password, ends the start through `fatal`.
std::optional<KeptPassword> readKeptPassword(const LaunchLayout& layout);

// Once the database server answers. `asService` is whether the launcher runs as a service.
// Nothing to do with a kept password, or without any password outside a service. Otherwise the
// pending password (or, as a service, a new one written as pending first) is set on every
// account without one, and the pending file becomes the kept one. A failure ends the start
// through `fatal`, saying that nothing was changed.
void protectDatabase(const LaunchLayout& layout, const std::optional<KeptPassword>& kept, bool asService);

}  // namespace pelluvia
