#!/usr/bin/env python3
"""Database engine upgrades for real on Linux: Debian's MariaDB behind the runtime adapters.

usage: launcher_upgrade_real_test.py <build-dir> [--keep]

Stages an install folder as launcher_real_test.py does, then:

  1. a first run writes a notice through the sample application and is stopped;
  2. the data folder's version record is made to name a newer version than the engine's: the
     start ends with status 1 and the message naming both versions, before any database
     server starts, and the record is left as it was;
  3. the record is made to name an older version: the start copies the stopped folder to
     backups/data-before-upgrade, runs the engine's real upgrade tool (its output in
     logs/mysql_upgrade.log), and the record then names the engine's version; the notice is still
     there, through the application and in the database, and in a complete backup labelled
     after-upgrade; stopped with SIGINT.

Uses ports 33069 and 8080. Every process started is killed again, also on failure.
"""

import gzip
import os
import re
import signal
import subprocess
import time

import launcher_real_test as real
from launcher_real_test import APP_URL, SETUP_URL, CheckFailed, check


def engine_version():
    """(major, minor, whole word) of Debian's server."""
    answer = subprocess.run(["/usr/sbin/mariadbd", "--version"], stdout=subprocess.PIPE, text=True, check=True).stdout
    match = re.search(r"Ver (\d+)\.(\d+)\.\S+", answer)
    if not match:
        raise CheckFailed(f"mariadbd --version names no version: {answer!r}")
    return int(match.group(1)), int(match.group(2)), match.group(0)[4:]


def stop(run):
    os.kill(run.pid, signal.SIGINT)
    status = run.wait_for_end(real.STOP_LIMIT_SECONDS)
    check(status == 0, "SIGINT ends the launcher with status 0", f"status {status}")
    check(not real.answers(real.DB_PORT) and not real.answers(real.WEB_PORT), "both ports are closed again")


def first_run(paths, env):
    print("# first run", flush=True)
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    status, _, page = real.request("GET", SETUP_URL)
    check(status == 200 and "Setup complete" in page, "the setup page creates the tables", page)
    notice = f"kept across the upgrade {os.getpid()}"
    status, _, _ = real.request("POST", APP_URL, {"body": notice})
    check(status == 303, "a notice is written through the application")
    stop(run)
    return notice


def record_path(paths):
    return os.path.join(paths.db_data, "mysql_upgrade_info")


def write_record(paths, version):
    with open(record_path(paths), "w", encoding="utf-8") as f:
        f.write(version)


def read_record(paths):
    with open(record_path(paths), encoding="utf-8") as f:
        return f.read()


def older_engine(paths, env, engine):
    major, minor, word = engine
    newer = f"{major}.{minor + 1}.0-MariaDB"
    print(f"# the folder's record names {newer}, newer than the engine's {word}", flush=True)
    write_record(paths, newer)
    run = real.LauncherRun(paths, env)
    status = run.wait_for_end(real.START_LIMIT_SECONDS)
    check(status == 1, "the start ends with status 1", f"status {status}; console:\n{run.console()}")
    console = run.console()
    check(f"The database engine of this Pelluvia Server ({word}) is older than the one that last used the school's "
          f"data ({newer})." in console and "could damage it" in console
          and "install the newer Pelluvia Server again" in console,
          "the console names both versions, the risk and what to do", console)
    check("Starting the database engine..." not in console
          and not any(entry.startswith("Starting mysqld") for entry in run.log()), "no database server was started")
    check(not real.answers(real.DB_PORT), f"nothing answers on port {real.DB_PORT}")
    check(real.read_from(paths.mysqld_log, run.mysqld_log_offset) == "", "mysqld.log got nothing from this start")
    check(read_record(paths) == newer, "the folder's record is left as it was")
    check(not os.path.exists(os.path.join(paths.data_root, "backups", "data-before-upgrade")),
          "no copy of the folder was made")


def newer_engine(paths, env, engine, notice):
    major, minor, word = engine
    older = f"{major}.{minor - 1}.0-MariaDB" if minor > 0 else f"{major - 1}.99.0-MariaDB"
    print(f"# the folder's record names {older}, older than the engine's {word}", flush=True)
    write_record(paths, older)
    copy = os.path.join(paths.data_root, "backups", "data-before-upgrade")
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    console = run.console()
    check(console.startswith("Upgrading the database to the new engine version (this may take a few minutes)...\n"
                             "Starting the database engine...\n"), "the console announces the upgrade", console)
    log = run.log()
    check(any(entry.startswith(f"Copied the database folder to {copy} before the upgrade (") for entry in log),
          "launcher.log names the copy and its size")
    check(f"The database was upgraded to {word}." in log, "launcher.log says the upgrade finished", "\n".join(log))
    check(os.path.isdir(os.path.join(copy, "mysql")) and os.path.isdir(os.path.join(copy, "quorlane_erp")),
          "the copy holds the system folder and the application's database")
    with open(os.path.join(copy, "mysql_upgrade_info"), encoding="utf-8") as f:
        check(f.read() == older, "the copy is the folder as it was before the upgrade")
    with open(os.path.join(paths.logs, "mysql_upgrade.log"), encoding="utf-8") as f:
        tool_output = f.read()
    check(f"upgrade detected from {older} to {major}.{minor}." in tool_output and "Phase" in tool_output,
          "mysql_upgrade.log holds the real upgrade tool's output", tool_output)
    check(read_record(paths).startswith(f"{major}.{minor}."), f"the folder's record now names {major}.{minor}",
          read_record(paths))
    status, _, page = real.request("GET", APP_URL)
    check(status == 200 and notice in page, "the application still shows the notice", page)
    check(real.sql(paths, "SELECT body FROM quorlane_erp.notices") == notice, "the database still holds the notice")
    labelled = wait_for_backup(paths, "-after-upgrade.sql.gz")
    check(labelled is not None, "a backup labelled after-upgrade follows the upgrade", "\n".join(run.log()))
    with gzip.open(labelled, "rt", encoding="utf-8", errors="replace") as f:
        dump = f.read()
    check(notice in dump and dump.rstrip("\n").splitlines()[-1].startswith("-- Dump completed"),
          "the after-upgrade backup is complete and holds the notice")
    stop(run)

    print("# a start after the upgrade", flush=True)
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    check(run.console().startswith("Starting the database engine...\n"), "the same version starts without an upgrade")
    check(not any("mysql_upgrade" in entry for entry in run.log()), "the upgrade tool did not run again")
    stop(run)


def wait_for_backup(paths, suffix, seconds=60):
    """The path of the first backup whose name ends with suffix, or None after `seconds`."""
    folder = os.path.join(paths.data_root, "backups")
    for _ in range(seconds * 10):
        present = os.listdir(folder) if os.path.isdir(folder) else []
        names = sorted(n for n in present if n.startswith("pelluvia-") and n.endswith(suffix))
        if names:
            return os.path.join(folder, names[0])
        time.sleep(0.1)
    return None


def upgrade_runs(paths, env):
    check(os.access("/usr/bin/mariadb-upgrade", os.X_OK), "Debian's MariaDB upgrade tool is installed")
    engine = engine_version()
    notice = first_run(paths, env)
    older_engine(paths, env, engine)
    newer_engine(paths, env, engine, notice)


def main():
    real.main_over_staged_install(__doc__, "pelluvia-upgrade-", upgrade_runs)


if __name__ == "__main__":
    main()
