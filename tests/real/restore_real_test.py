#!/usr/bin/env python3
"""Restores and test restores for real on Linux: the launcher and pelluvia-backup over Debian's
MariaDB and the sample application, run in a network namespace of their own.

usage: restore_real_test.py <build-dir> [--keep]

  1. the oldest of three backups taken today is restored, and is still there afterwards;
  2. seven daily backups, then last week's restored in the morning (before the day's backup);
  3. a restore while the launcher runs is refused and changes nothing;
  4. a backup whose SQL fails half-way: the data as before, by CHECKSUM TABLE;
  5. the tool killed with SIGKILL in the middle of the load, then a start: the data as before;
  6. verify of a good backup, and of one with a broken statement but an intact gzip and trailer;
     list shows both results.
"""

import gzip
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_real_test as real  # noqa: E402
import backup_real_test as backups  # noqa: E402
from launcher_real_test import CheckFailed, check, check_equal  # noqa: E402
from backup_real_test import backup_names, backups_dir, notices, post_notice, start, stop, tool  # noqa: E402

SERVER_RUNS = 4


def checksums(paths):
    """CHECKSUM TABLE of the application's tables, through the launcher's server."""
    tables = real.sql(paths, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'quorlane_erp' "
                             "AND table_type = 'BASE TABLE' ORDER BY table_name").split()
    return real.sql(paths, "CHECKSUM TABLE " + ", ".join(f"quorlane_erp.`{t}`" for t in tables))


def newest_backup(paths, before):
    added = [n for n in backup_names(backups_dir(paths)) if n not in before]
    check(len(added) == 1, "one backup was added", f"{added}")
    return added[0]


def take_backup(paths, env, label=""):
    before = backup_names(backups_dir(paths))
    code, output = tool(paths, env, "now", *([label] if label else []))
    check(code == 0, f"pelluvia-backup now {label} ends with 0", output)
    time.sleep(1.1)  # each backup's name is its second
    return newest_backup(paths, before)


def restore(paths, env, name):
    return tool(paths, env, "restore", name, "--yes")


def with_launcher(paths, env, work):
    run = start(paths, env)
    try:
        return work(run)
    finally:
        stop(run)


def rewrite(source, target, change):
    with gzip.open(source, "rb") as f:
        text = f.read().decode("utf-8")
    with gzip.open(target, "wb") as f:
        f.write(change(text).encode("utf-8"))


def broken_half_way(text):
    """The dump with a statement that fails after half of its INSERT lines; gzip and trailer intact."""
    lines = text.split("\n")
    inserts = [i for i, line in enumerate(lines) if line.startswith("INSERT INTO")]
    check(len(inserts) >= 2, "the dump has INSERT lines to break between", f"{len(inserts)}")
    lines.insert(inserts[len(inserts) // 2], "THIS IS NOT A STATEMENT;")
    return "\n".join(lines)


def wait_for_log(paths, run, text, limit=300):
    deadline = time.monotonic() + limit
    while not any(text in entry for entry in real.log_entries(real.read_from(paths.launcher_log, run.log_offset))):
        if time.monotonic() > deadline:
            raise CheckFailed(f"launcher.log does not say {text!r} within {limit} s:\n"
                              + real.read_from(paths.launcher_log, run.log_offset)[-3000:])
        time.sleep(0.2)


def all_steps(paths, env):
    folder = backups_dir(paths)
    run = start(paths, env)
    status, _, _ = real.request("GET", real.SETUP_URL)
    check(status == 200, "the setup page created the tables")
    print("# 0. the automatic backup at the first start, and its weekly test restore", flush=True)
    wait_for_log(paths, run, "The test restore passed")
    [automatic] = backup_names(folder)
    check(os.path.exists(os.path.join(folder, automatic + ".verified.txt")), "the result is recorded beside it")

    print("# 1. the oldest of three backups taken today", flush=True)
    shutil.rmtree(folder)
    names = []
    for number in (1, 2, 3):
        post_notice(f"notice {number}")
        names.append(take_backup(paths, env))
    stop(run)
    code, output = restore(paths, env, names[0])
    check(code == 0, "the oldest of three is restored", output)
    check(os.path.exists(os.path.join(folder, names[0])), "and is still in the backups folder", output)
    check_equal(with_launcher(paths, env, lambda run: notices(paths)), ["notice 1"], "its data is back")

    print("# 2. seven daily backups, then last week's restored in the morning", flush=True)
    # A backup with the server stopped: the tool starts a database server of its own.
    code, output = tool(paths, env, "now", "day")
    check(code == 0 and "not running" in output, "now works with the server stopped", output)
    [day] = [n for n in backup_names(folder) if n.endswith("-day.sql.gz")]
    kept = os.path.join(paths.root, "day.sql.gz")
    shutil.move(os.path.join(folder, day), kept)
    shutil.rmtree(folder)
    os.makedirs(folder)
    week = []
    for days_ago in range(7, 0, -1):
        name = time.strftime("pelluvia-%Y-%m-%d_020000.sql.gz", time.localtime(time.time() - days_ago * 86400))
        shutil.copy(kept, os.path.join(folder, name))
        week.append(name)
    code, output = restore(paths, env, week[0])
    check(code == 0, "last week's backup is restored in the morning", output)
    check(os.path.exists(os.path.join(folder, week[0])), "and is still in the backups folder",
          f"{backup_names(folder)}\n{output}")

    print("# 3. a restore while the launcher runs", flush=True)
    run = start(paths, env)
    post_notice("while running")
    before = checksums(paths)
    names_before = backup_names(folder)
    code, output = restore(paths, env, week[0])
    check(code == SERVER_RUNS and "nothing was changed" in output and "sudo systemctl stop pelluvia-server" in output,
          "it is refused with status 4, saying how to stop the server", output)
    check_equal(checksums(paths), before, "the data is unchanged")
    check_equal(backup_names(folder), names_before, "no backup was taken")

    print("# 4. a backup whose SQL fails half-way", flush=True)
    real.sql(paths, "CREATE TABLE quorlane_erp.bulk (id INT AUTO_INCREMENT PRIMARY KEY, filler TEXT)")
    real.sql(paths, "INSERT INTO quorlane_erp.bulk (filler) SELECT REPEAT(UUID(), 20) FROM quorlane_erp.seq_1_to_100000")
    good = take_backup(paths, env, "good")
    real.sql(paths, "DELETE FROM quorlane_erp.bulk WHERE id % 3 = 0")
    stop(run)
    broken = os.path.join(folder, "broken.sql.gz")
    rewrite(os.path.join(folder, good), broken, broken_half_way)
    before = with_launcher(paths, env, lambda run: checksums(paths))
    code, output = restore(paths, env, broken)
    check(code == 1 and "nothing was changed" in output and "ERROR" in output,
          "the failed load ends with 1, names the error and says nothing was changed", output)
    check_equal(with_launcher(paths, env, lambda run: checksums(paths)), before, "CHECKSUM TABLE is as before")

    print("# 5. the tool killed in the middle of the load, then a start", flush=True)
    note = os.path.join(paths.data_root, "restore-unfinished.txt")
    process = subprocess.Popen([os.path.join(paths.install, "pelluvia-backup"), "restore", good, "--yes"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 300
    while not os.path.exists(note):
        if process.poll() is not None:
            raise CheckFailed("the restore ended before its load:\n" + process.stdout.read().decode())
        if time.monotonic() > deadline:
            raise CheckFailed("the restore did not reach its load within 300 s")
        time.sleep(0.05)
    time.sleep(1)
    check(process.poll() is None, "the restore is still loading a second into its load")
    process.kill()
    process.wait()
    check(servers_on("my-restore.ini"), "the killed tool's own database server runs on", "")
    run = start(paths, env)
    check("A restore of the school's data was cut off" in run.console(), "the start says it put the data back",
          run.console())
    check(not servers_on("my-restore.ini"), "the start stopped the killed tool's database server first",
          f"{servers_on('my-restore.ini')}")
    check_equal(checksums(paths), before, "CHECKSUM TABLE is as before the cut-off restore")
    check(not os.path.exists(note), "the note is gone")

    print("# 6. verify", flush=True)
    code, output = tool(paths, env, "verify", good)
    check(code == 0 and "quorlane_erp: " in output and "rows" in output, "verify of a good backup passes", output)
    stop(run)
    code, output = tool(paths, env, "verify", broken)
    check(code == 1 and "ERROR 1064" in output, "verify of a broken statement fails with the error line", output)
    check(not [n for n in os.listdir(paths.data_root) if n.startswith("test-restore-")],
          "the temporary folders are gone", f"{os.listdir(paths.data_root)}")
    code, output = tool(paths, env, "list")
    good_line = [line for line in output.splitlines() if good in line]
    check(good_line and "verified" in good_line[0], "list shows the good backup as verified", output)
    code, output = tool(paths, env, "verify")
    check(code == 0, "verify without a file takes the newest backup", output)


def servers_on(defaults_file_name):
    """The process ids of the database servers started with a defaults file of that name."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.startswith(b"--defaults-file=") and a.endswith(b"/" + defaults_file_name.encode()) for a in arguments):
            found.append(int(pid))
    return found


def main():
    real.main_over_staged_install(__doc__, "pelluvia-restore-", all_steps)


if __name__ == "__main__":
    main()
