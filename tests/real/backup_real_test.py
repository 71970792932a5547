#!/usr/bin/env python3
"""Backups for real on Linux: the launcher and pelluvia-backup over Debian's MariaDB and the
sample application.

usage: backup_real_test.py <build-dir> [--keep]

Stages an install folder (scripts/stage) with the launcher and pelluvia-backup, points
ProgramData at a temporary folder and runs:

  1. a first run that sets the application up and writes a notice, stopped with SIGINT;
  2. a start with no backup yet: the automatic backup appears, complete, holding the notice;
     `pelluvia-backup list` shows it;
  3. a notice written after it, then `pelluvia-backup restore FILE --yes`: the later notice is
     gone, the earlier one there, and a before-restore backup holds the later one;
  4. a cut-off copy of the backup is refused and changes nothing; `now LABEL` takes a labelled
     backup and copies it to the folder named in backup-folder.txt;
  5. a stop (SIGINT) while the dump of a large table runs: no partial file and no backup is left,
     and the launcher ends with status 0;
  6. `now` and `restore` without a running server end with status 2, `list` still works.

Uses ports 33069 and 8080; everything started is killed again, also on failure.
"""

import gzip
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_real_test as real  # noqa: E402
from launcher_real_test import CheckFailed, check, check_equal  # noqa: E402

BACKUP_LIMIT_SECONDS = 120


def backups_dir(paths):
    return os.path.join(paths.data_root, "backups")


def list_or_nothing(folder):
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def backup_names(folder):
    try:
        return sorted(name for name in os.listdir(folder) if name.startswith("pelluvia-") and name.endswith(".sql.gz"))
    except FileNotFoundError:
        return []


def tool(paths, env, *args, stdin=None):
    result = subprocess.run([os.path.join(paths.install, "pelluvia-backup"), *args], env=env, input=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return result.returncode, result.stdout.decode("utf-8", errors="replace")


def notices(paths):
    return real.sql(paths, "SELECT body FROM quorlane_erp.notices ORDER BY id").splitlines()


def post_notice(text):
    status, _, _ = real.request("POST", real.APP_URL, {"body": text})
    check(status == 303, f"the notice {text!r} was written through the application")


def start(paths, env):
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    return run


def stop(run):
    os.kill(run.pid, signal.SIGINT)
    status = run.wait_for_end(real.STOP_LIMIT_SECONDS)
    check(status == 0, f"the launcher ended with status 0 after SIGINT", f"status {status}")


def wait_for_backup(paths, run, count):
    deadline = time.monotonic() + BACKUP_LIMIT_SECONDS
    while len(backup_names(backups_dir(paths))) < count:
        if time.monotonic() > deadline:
            raise CheckFailed(f"no backup appeared within {BACKUP_LIMIT_SECONDS} s; launcher.log:\n"
                              + open(paths.launcher_log, encoding="utf-8").read()[-3000:])
        time.sleep(0.2)
    # The log entry follows the rename.
    while not any(entry.startswith("Backup written: ") for entry in
                  real.log_entries(real.read_from(paths.launcher_log, run.log_offset))):
        if time.monotonic() > deadline:
            raise CheckFailed("launcher.log does not say \"Backup written\"")
        time.sleep(0.1)


def dump_text(path):
    with gzip.open(path, "rb") as f:
        return f.read().decode("utf-8")


def all_steps(paths, env):
    root = paths.root  # the temporary folder of this test
    check(os.access(os.path.join(paths.install, "pelluvia-backup"), os.X_OK), "pelluvia-backup is staged")
    folder = backups_dir(paths)

    print("# 1. first run: the application set up, a notice written", flush=True)
    run = start(paths, env)
    status, _, _ = real.request("GET", real.SETUP_URL)
    check(status == 200, "the setup page created the tables")
    first = f"before the backup {os.getpid()} caf\u00e9"
    post_notice(first)
    stop(run)

    print("# 2. a start without a backup takes one", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    run = start(paths, env)
    wait_for_backup(paths, run, 1)
    [name] = backup_names(folder)
    backup = os.path.join(folder, name)
    check(len(name) == len("pelluvia-2026-12-17_140000.sql.gz"), f"the backup is named for its time: {name}")
    check_equal(sorted(os.listdir(folder)), [name], "the backups folder holds the backup and nothing else")
    text = dump_text(backup)
    check(text.rstrip("\n").splitlines()[-1].startswith("-- Dump completed"), "its dump ran to its end")
    check(first in text, "it holds the notice written before it")
    check("CREATE DATABASE" in text and "`mysql`" not in text.split("CREATE DATABASE", 1)[1].split("\n", 1)[0],
          "it creates the application's database, not the server's own")
    code, output = tool(paths, env, "list")
    check(code == 0 and name in output, "pelluvia-backup list shows it", output)

    print("# 3. restore", flush=True)
    later = f"after the backup {os.getpid()}"
    post_notice(later)
    check_equal(notices(paths), [first, later], "both notices are in the database")
    code, output = tool(paths, env, "restore", backup, "--yes")
    check(code == 0, "pelluvia-backup restore --yes ends with 0", output)
    check_equal(notices(paths), [first], "after the restore only the notice of the backup is there")
    status, _, page = real.request("GET", real.APP_URL)
    check(status == 200 and first in page and later not in page, "the application shows exactly the backed-up rows")
    before = [n for n in backup_names(folder) if n.endswith("-before-restore.sql.gz")]
    check(len(before) == 1 and later in dump_text(os.path.join(folder, before[0])),
          "a before-restore backup exists and holds the later notice", f"{backup_names(folder)}\n{output}")

    print("# 4. a cut-off file is refused; now LABEL with a copy folder", flush=True)
    with open(backup, "rb") as f:
        whole = f.read()
    cut = os.path.join(root, "cut.sql.gz")
    with open(cut, "wb") as f:
        f.write(whole[: len(whole) // 2])
    names_before = backup_names(folder)
    code, output = tool(paths, env, "restore", cut, "--yes")
    check(code == 1 and "Nothing was changed" in output, "a cut-off backup is refused with status 1", output)
    check_equal(backup_names(folder), names_before, "no backup was taken for it")
    check_equal(notices(paths), [first], "the data is unchanged")
    code, output = tool(paths, env, "restore", backup, stdin=b"no\n")
    check(code == 1 and "Nothing was changed" in output, "a restore not confirmed changes nothing", output)

    copies = os.path.join(root, "copy folder")
    os.makedirs(copies)
    with open(os.path.join(paths.data_root, "backup-folder.txt"), "w", encoding="utf-8") as f:
        f.write(f"  {copies}\n")
    code, output = tool(paths, env, "now", "end-of-term")
    labelled = [n for n in backup_names(folder) if n.endswith("-end-of-term.sql.gz")]
    check(code == 0 and len(labelled) == 1, "pelluvia-backup now end-of-term takes a labelled backup", output)
    check_equal(os.listdir(os.path.join(copies, socket.gethostname())), labelled,
                "and copies it to this computer's subfolder of the folder named in backup-folder.txt")
    code, output = tool(paths, env, "list")
    check(code == 0 and output.count(labelled[0]) == 2, "list shows it in both folders", output)

    print("# 5. a stop during a long dump", flush=True)
    real.sql(paths, "CREATE TABLE quorlane_erp.bulk (id INT AUTO_INCREMENT PRIMARY KEY, filler TEXT)")
    real.sql(paths, "INSERT INTO quorlane_erp.bulk (filler) SELECT REPEAT(UUID(), 20) FROM quorlane_erp.seq_1_to_100000")
    stop(run)
    shutil.rmtree(folder)
    os.remove(os.path.join(paths.data_root, "backup-folder.txt"))
    run = start(paths, env)
    deadline = time.monotonic() + BACKUP_LIMIT_SECONDS
    while not any(n.endswith(".dump.partial") for n in list_or_nothing(folder)):
        if time.monotonic() > deadline:
            raise CheckFailed("the dump never started")
        time.sleep(0.02)
    stop(run)
    check_equal(os.listdir(folder), [], "the stop left neither a partial file nor a backup")
    entries = real.log_entries(real.read_from(paths.launcher_log, run.log_offset))
    check(any(e.startswith("Backup stopped") for e in entries), "launcher.log says the backup was stopped")

    print("# 6. without a running server", flush=True)
    for command in (["now"], ["restore", os.path.join(copies, socket.gethostname(), labelled[0]), "--yes"]):
        code, output = tool(paths, env, *command)
        check(code == 2 and "not running" in output, f"pelluvia-backup {command[0]} ends with 2 and says why",
              output)
    code, output = tool(paths, env, "list")
    check(code == 0, "list needs no server", output)


def main():
    real.main_over_staged_install(__doc__, "pelluvia-backup-", all_steps)


if __name__ == "__main__":
    main()
