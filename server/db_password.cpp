/*
 * Gives the database accounts that have no password one shared random password and keeps it in an
 * option file that the client programs read. The password passes through two files: it is written
 * to a pending file before the server learns it, and that file takes its final name only after the
 * accounts were changed. A start that ends in between therefore leaves the pending file, which
 * readKeptPassword reports and protectDatabase finishes from. protectDatabase signs in to the
 * server, so the server must already be answering when it is called.
 */
#include "server/db_password.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/console.h"
#include "server/db_client.h"
#include "server/log.h"
#include "server/process.h"

namespace pelluvia {

namespace {

// The lines of `text`, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> splitLines(std::string_view text) {
    // The views point into `text`, which must outlive them. Empty lines are kept, but a final line
    // feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A value as a single-quoted SQL string: quotes and backslashes escaped.
std::string sqlString(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        // The value o'x becomes 'o\'x'. This relies on the server reading a backslash as an
        // escape, which its NO_BACKSLASH_ESCAPES mode would turn off.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The hidden file that carries the statement setting the password to the client's standard
// input: the statement holds the password, which must never be on a command line.
std::string statementFilePath(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "database-password.sql.partial"});
}

// The client program with `options` first, then the server's address and account.
ProcessSpec clientStart(const LaunchLayout& layout, const std::vector<std::string>& options) {
    ProcessSpec spec;
    spec.program = layout.mysqlPath;
    // The client accepts --defaults-extra-file only as its first argument, so nothing may be put
    // before `options`.
    spec.arguments = options;
    for (const std::string& argument :
         {"-h" + std::string(LaunchLayout::dbHost), "-P" + std::string(LaunchLayout::dbPort),
          "-u" + std::string(LaunchLayout::dbUser)}) {
        spec.arguments.push_back(argument);
    }
    return spec;
}

// The accounts without a password, through the first of `candidates` (option arguments) that
// the server lets in; gives that candidate's index too. The last failure when none does.
struct Listing {
    std::vector<DatabaseAccount> accounts;
    // Lets protectDatabase run its statement with the same sign-in that worked for the listing.
    size_t candidate = 0;
};

Result<Listing> listPasswordlessAccounts(const LaunchLayout& layout,
                                         const std::vector<std::vector<std::string>>& candidates) {
    // Returned only when `candidates` is empty; otherwise each failed attempt replaces it.
    Error lastError = plainError("no way to sign in was tried");
    for (size_t i = 0; i < candidates.size(); ++i) {
        ProcessSpec spec = clientStart(layout, candidates[i]);
        // Batch mode prints one row per line with a tab between the columns, as parseAccountList
        // expects. Without --skip-column-names the heading row would be taken for an account.
        for (const char* argument : {"--batch", "--skip-column-names", "-e"}) spec.arguments.emplace_back(argument);
        spec.arguments.push_back(passwordlessAccountsQuery());
        const CapturedOutput listed = captureProcess(spec);
        // An empty list is a success too: the sign-in worked and no account lacks a password.
        if (!listed.error) return Listing{parseAccountList(listed.output), i};
        lastError = plainError(format("%v\n%s", *listed.error, listed.output));
    }
    return std::unexpected(lastError);
}

// Runs `statement` through the client signed in with `options`, the statement coming from a
// private work file on its standard input.
MaybeError runStatement(const LaunchLayout& layout, const std::vector<std::string>& options,
                        const std::string& statement) {
    const std::string workFile = statementFilePath(layout);
    // A start that ended midway may have left its work file behind.
    if (MaybeError error = removeFile(workFile)) return error;
    if (MaybeError error = createPrivateFile(workFile, statement)) return error;
    // Declared before `input` and so destroyed after it: the file is removed on every return
    // below, once the File reading it is gone.
    struct Remove {
        const std::string& path;
        ~Remove() { (void)removeFile(path); }
    } remove{workFile};
    Result<File> input = openForReading(workFile);
    if (!input) return input.error();
    ProcessSpec spec = clientStart(layout, options);
    // The spec holds only a pointer, so `input` has to live until captureProcess returns.
    spec.inputFile = &*input;
    const CapturedOutput result = captureProcess(spec);
    if (result.error) return plainError(format("%v\n%s", *result.error, result.output));
    return std::nullopt;
}

// Must never return: callers use the result they have just checked without another test.
[[noreturn]] void refuseChange(const LaunchLayout& layout, const Error& error) {
    fatal(layout.logsDir,
          "Could not give the database a password.\n\n%v\n\nNothing was changed: the database's accounts were "
          "left as they were, and the start was stopped so that the school's data is not served without a "
          "password.\n\nDetails were written to:\n%s",
          error, layout.launcherLog);
}

}  // namespace

std::string passwordFilePath(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "database-password.cnf"});
}

std::string pendingPasswordFilePath(const LaunchLayout& layout) {
    // Staying in the same folder as the final file lets protectDatabase finish with a plain
    // rename.
    return passwordFilePath(layout) + ".pending";
}

std::string databaseFilesDir(const LaunchLayout& layout) {
    // Beside dbDataDir (".../data/mysql"), spelled by the same path rules as it.
    std::string_view dataDir = layout.dbDataDir;
    // Cuts five characters without looking at them, so dbDataDir must end in "mysql":
    // ".../data/mysql" becomes ".../data/" and then ".../data/files".
    dataDir.remove_suffix(std::string_view("mysql").size());
    return std::string(dataDir) + "files";
}

std::vector<std::string> clientOptionArguments(const LaunchLayout& layout) {
    const std::string path = passwordFilePath(layout);
    // Without the file the clients sign in with no password. Naming a missing file would make them
    // stop with an error instead.
    if (!somethingAt(path)) return {};
    return {"--defaults-extra-file=" + path};
}

std::string applicationPassword(const LaunchLayout& layout) {
    const Result<std::string> text = readPrivateFile(passwordFilePath(layout));
    // A file that is missing, unreadable or without a password line gives an empty password here;
    // readKeptPassword is where the last two end the start.
    if (!text) return "";
    return passwordInFileText(*text).value_or("");
}

// passwordInFileText reads this text back, so the "password=" line must keep its exact form. The
// value is written without quotes, which suits the letters and digits of passwordCharacters; a "#"
// in it, for instance, could be read as the start of a comment.
std::string passwordFileText(std::string_view password) {
    return format(
        "# The password of the Pelluvia Server's database accounts, made on its first start as a service.\n"
        "# A database tool reads it with --defaults-extra-file=<this file> as its first argument.\n"
        "[client]\nuser=%s\npassword=%s\nhost=%s\nport=%s\n",
        LaunchLayout::dbUser, password, LaunchLayout::dbHost, LaunchLayout::dbPort);
}

std::optional<std::string> passwordInFileText(std::string_view text) {
    constexpr std::string_view key = "password=";
    for (std::string_view line : splitLines(text)) {
        // The key must open the line with no blanks around it. A bare "password=" is passed over,
        // so an empty password is never returned.
        if (line.substr(0, key.size()) != key || line.size() == key.size()) continue;
        return std::string(line.substr(key.size()));
    }
    return std::nullopt;
}

std::string passwordCharacters(std::string_view randomBytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (unsigned char byte : randomBytes) {
        // 248 is 4 * 62, so each of the 62 characters stands for exactly four byte values. Keeping
        // 248 to 255 would give "A" to "H" a fifth. Byte 65 gives 65 % 62 = 3, a "D", while byte
        // 250 is dropped, so the result can be shorter than the input.
        if (byte < 248) out += alphabet[byte % alphabet.size()];
    }
    return out;
}

// Roles and locked accounts are left out because nobody can sign in as them, and other plugins
// because an empty authentication string there need not mean an open account. A key absent from
// Priv reads as NULL, and a comparison with NULL would silently drop the row, hence each IFNULL.
std::string passwordlessAccountsQuery() {
    return "SELECT User, Host FROM mysql.global_priv"
           " WHERE IFNULL(JSON_VALUE(Priv, '$.is_role'), 'false') <> 'true'"
           " AND IFNULL(JSON_VALUE(Priv, '$.account_locked'), 'false') <> 'true'"
           " AND IFNULL(JSON_VALUE(Priv, '$.authentication_string'), '') = ''"
           " AND IFNULL(JSON_VALUE(Priv, '$.plugin'), '') IN ('', 'mysql_native_password', 'mysql_old_password')"
           " ORDER BY User, Host";
}

std::vector<DatabaseAccount> parseAccountList(std::string_view output) {
    std::vector<DatabaseAccount> accounts;
    for (std::string_view line : splitLines(output)) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        // The line is split before the escapes are undone, so a tab inside a name, printed as \t,
        // is not taken for the separator. An anonymous account has nothing before the tab and gets
        // an empty user.
        accounts.push_back({unescapeBatchValue(line.substr(0, tab)), unescapeBatchValue(line.substr(tab + 1))});
    }
    return accounts;
}

std::string setPasswordStatement(const std::vector<DatabaseAccount>& accounts, std::string_view password) {
    // ALTER USER needs at least one account; protectDatabase takes the empty text to mean there is
    // nothing to run.
    if (accounts.empty()) return "";
    std::string statement = "ALTER USER";
    for (size_t i = 0; i < accounts.size(); ++i) {
        // Two accounts give: ALTER USER 'a'@'h1' IDENTIFIED BY 'p', 'b'@'h2' IDENTIFIED BY 'p';
        statement += (i == 0 ? " " : ", ") + sqlString(accounts[i].user) + "@" + sqlString(accounts[i].host) +
                     " IDENTIFIED BY " + sqlString(password);
    }
    return statement + ";\n";
}

std::string privateFileSddl(std::string_view accountSid) {
    // "D:P" shields the access list from entries inherited from the folder. Full access then goes
    // to the local system (SY), the administrators (BA) and the given account.
    return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::string(accountSid) + ")";
}

std::optional<KeptPassword> readKeptPassword(const LaunchLayout& layout) {
    // The final file is looked at first, so a pending file beside it is ignored.
    for (const auto& [path, pending] : {std::pair{passwordFilePath(layout), false},
                                        std::pair{pendingPasswordFilePath(layout), true}}) {
        if (!somethingAt(path)) continue;
        const Result<std::string> text = readPrivateFile(path);
        // A file that exists but cannot be read must not count as no password: protectDatabase
        // could then make a new one for accounts that already have another.
        if (!text) {
            fatal(layout.logsDir,
                  "Could not read the database password.\n\n%v\n\nThe database's accounts have a password kept in "
                  "this file, and nothing can reach the school's data without it. It must be readable by the "
                  "account Pelluvia Server runs as.",
                  text.error());
        }
        const std::optional<std::string> password = passwordInFileText(*text);
        if (!password) {
            fatal(layout.logsDir,
                  "Could not read the database password.\n\n%s holds no password line.\n\nThe database's accounts "
                  "have a password kept in this file, and nothing can reach the school's data without it.",
                  path);
        }
        return KeptPassword{*password, pending};
    }
    return std::nullopt;
}

void protectDatabase(const LaunchLayout& layout, const std::optional<KeptPassword>& kept, bool asService) {
    // A password in the final file means the work is done. A pending one is finished even when not
    // running as a service, but a new one is made only for a service.
    if (kept && !kept->pending) return;
    if (!kept && !asService) return;

    const std::string pendingFile = pendingPasswordFilePath(layout);
    std::string password;
    if (kept) {
        password = kept->password;
        logf("Found a database password that an earlier start had not finished setting; setting it now.");
    } else {
        Result<std::string> fresh = newRandomPassword();
        if (!fresh) refuseChange(layout, fresh.error());
        password = std::move(*fresh);
        // Must come before the server is changed: if the start ended after the statement but
        // before the password was on disk, nobody would know it.
        if (MaybeError error = createPrivateFile(pendingFile, passwordFileText(password))) refuseChange(layout, *error);
        // Syncing the folder makes the new file's name, not just its content, last through a power
        // cut.
        if (MaybeError error = syncFolder(layout.dataRoot)) refuseChange(layout, *error);
        printLine("Giving the database a password...");
    }

    // The server has the pending password already when an earlier start ended after setting it,
    // and none otherwise: both are tried, in that order.
    const std::vector<std::vector<std::string>> candidates = {{"--defaults-extra-file=" + pendingFile}, {}};
    const Result<Listing> listing = listPasswordlessAccounts(layout, candidates);
    if (!listing) refuseChange(layout, listing.error());
    const std::string statement = setPasswordStatement(listing->accounts, password);
    // Empty when an earlier start had set the password but not yet renamed the file; only the
    // rename is left to do.
    if (!statement.empty()) {
        if (MaybeError error = runStatement(layout, candidates[listing->candidate], statement)) {
            refuseChange(layout, *error);
        }
    }
    std::string names;
    for (const DatabaseAccount& account : listing->accounts) names += " " + account.user + "@" + account.host;
    logf("Accounts given the database password:%s", names.empty() ? std::string(" none") : names);

    // This rename completes the change: from here on clientOptionArguments and applicationPassword
    // find the password, and the next start sees it as no longer pending.
    mustWritable("keep the database password", layout.dataRoot, renameFile(pendingFile, passwordFilePath(layout)));
    mustWritable("keep the database password", layout.dataRoot, syncFolder(layout.dataRoot));
    logf("The database password is kept in %s.", passwordFilePath(layout));
}

}  // namespace pelluvia
