#!/usr/bin/env python3
"""Two backups at once, for real on Linux: pelluvia-backup over Debian's MariaDB and the sample
application, run from a staged install folder.

usage: backup_together_real_test.py <build-dir> [--keep]

Starts the launcher (a first run), fills a table with rows and keeps writing more, then runs 20
rounds of two `pelluvia-backup now` started together. Each run must end with 0 and a backup
written, or with 3 saying which backup is under way since when; a run that waited for the other
says so. Every backup that was reported written must load completely: it is loaded, under
another database name, into the same server with the runtime's client, without --force.

Uses ports 33069 and 8080: run it in a network namespace of its own (the test's CMake entry does,
with unshare).
"""

import gzip
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_real_test as real  # noqa: E402
from launcher_real_test import check  # noqa: E402

ROUNDS = 20
WRITTEN = re.compile(r"^Backup written: (.+) \(", re.MULTILINE)
UNDER_WAY = re.compile(r"^A backup \(pelluvia-backup now\) has been under way since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\. "
                       r"Try again when it has finished\.$", re.MULTILINE)


class Writer:
    """Writes rows into quorlane_erp.bulk until stopped, as the application would meanwhile."""

    def __init__(self, paths):
        self.paths = paths
        self.stopping = threading.Event()
        self.rounds = 0
        self.failure = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping.is_set():
                real.sql(self.paths, "INSERT INTO quorlane_erp.bulk (filler) "
                                     "SELECT REPEAT(UUID(), 10) FROM quorlane_erp.seq_1_to_20")
                self.rounds += 1
                time.sleep(0.05)
        except Exception as error:  # reported by stop()
            self.failure = error

    def stop(self):
        self.stopping.set()
        self.thread.join(60)
        check(self.failure is None, "rows were written all along", str(self.failure))
        check(self.rounds > 0, f"rows were written during the backups ({self.rounds} batches)")


def load_completely(paths, backup, scratch):
    """Loads the backup's dump into the database `scratch` instead of quorlane_erp; the client's
    exit status and output."""
    with gzip.open(backup, "rb") as f:
        text = f.read()
    text = text.replace(b"`quorlane_erp`", b"`" + scratch.encode() + b"`")
    real.sql(paths, f"DROP DATABASE IF EXISTS `{scratch}`")
    result = subprocess.run([paths.mysql, "-h127.0.0.1", f"-P{real.DB_PORT}", "-uroot", "--binary-mode",
                             "--default-character-set=utf8mb4"], input=text, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=600)
    return result.returncode, result.stdout.decode("utf-8", errors="replace"), text


def all_steps(paths, env):
    tool = os.path.join(paths.install, "pelluvia-backup")
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    status, _, _ = real.request("GET", real.SETUP_URL)
    check(status == 200, "the setup page created the tables")
    real.sql(paths, "CREATE TABLE quorlane_erp.bulk (id INT AUTO_INCREMENT PRIMARY KEY, filler TEXT)")
    real.sql(paths, "INSERT INTO quorlane_erp.bulk (filler) SELECT REPEAT(UUID(), 10) FROM quorlane_erp.seq_1_to_30000")

    writer = Writer(paths)
    waited = 0
    loaded = 0
    try:
        for number in range(1, ROUNDS + 1):
            both = [subprocess.Popen([tool, "now"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    for _ in range(2)]
            outcomes = []
            for process in both:
                output, _ = process.communicate(timeout=600)
                outcomes.append((process.returncode, output.decode("utf-8", errors="replace")))
            for code, output in outcomes:
                written = WRITTEN.search(output)
                check((code == 0 and written) or (code == 3 and UNDER_WAY.search(output)),
                      f"round {number}: a backup was written, or the run said that one is under way",
                      f"status {code}:\n{output}")
                if "Waiting for another backup or restore to finish..." in output:
                    waited += 1
                if code != 0:
                    continue
                backup = written.group(1)
                scratch = f"loaded_{number}_{loaded}"
                status, said, text = load_completely(paths, backup, scratch)
                check(status == 0, f"round {number}: {os.path.basename(backup)} loads completely",
                      f"status {status}:\n{said[-2000:]}")
                check(text.rstrip(b"\n").splitlines()[-1].startswith(b"-- Dump completed"),
                      f"round {number}: its dump ran to its end")
                rows = int(real.sql(paths, f"SELECT COUNT(*) FROM `{scratch}`.bulk"))
                check(rows >= 30000, f"round {number}: it holds the table's rows ({rows})")
                real.sql(paths, f"DROP DATABASE `{scratch}`")
                loaded += 1
    finally:
        writer.stop()
    check(waited > 0, f"in {waited} runs one backup waited for the other")
    check(loaded >= ROUNDS, f"{loaded} backups were written and each loads completely")
    leftovers = [name for name in os.listdir(os.path.join(paths.data_root, "backups")) if name.startswith(".")]
    check(leftovers == [], "no work file is left in the backups folder", str(leftovers))
    os.kill(run.pid, signal.SIGINT)
    check(run.wait_for_end(real.STOP_LIMIT_SECONDS) == 0, "the launcher ended with status 0 after SIGINT")


def main():
    real.main_over_staged_install(__doc__, "pelluvia-backup-together-", all_steps)


if __name__ == "__main__":
    main()
