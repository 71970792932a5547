#!/usr/bin/env python3
"""pelluvia-backup never talks to a program that is not Pelluvia Server's database server: with
the school's server stopped, an impostor listens on 127.0.0.1:33069 and greets every client as a
database server would, recording every byte it is sent.

usage: backup_impostor_real_test.py <build-dir> [--keep]

Stages an install folder as launcher_real_test.py does and runs the launcher once, so that the
data folder holds a database, then stops it. Then, for an impostor of this account and one of
another account (nobody): `pelluvia-backup now` ends with status 1 and a message that says
nothing was sent, naming the impostor's process id, the impostor received no
byte, and no backup was written. Without the impostor, `now` takes its backup as before, and
processes of another account whose command lines name files of the data folder (as a database
server that a killed backup command left would) are neither stopped nor waited for.

Run in a network namespace of its own (see CMakeLists.txt).
"""

import os
import signal
import subprocess
import sys
import time

import launcher_real_test as real
from launcher_real_test import check, check_equal

# Listens on 127.0.0.1:33069 and greets each client with a database server's handshake, which a
# client program answers with its login; prints the number of bytes received after each client.
IMPOSTOR = r"""
import socket, struct, sys
caps = 0x1 | 0x8 | 0x200 | 0x8000 | 0x80000
payload = (b"\x0a" + b"5.5.5-10.11.6-MariaDB\x00" + struct.pack("<I", 7) + b"abcdefgh" + b"\x00"
           + struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2) + struct.pack("<H", caps >> 16)
           + bytes([21]) + b"\x00" * 10 + b"ijklmnopqrst\x00" + b"mysql_clear_password\x00")
greeting = struct.pack("<I", len(payload))[:3] + b"\x00" + payload
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 33069))
server.listen(16)
print("listening", flush=True)
total = 0
while True:
    client, _ = server.accept()
    client.settimeout(5)
    try:
        client.sendall(greeting)
        while True:
            data = client.recv(65536)
            if not data:
                break
            total += len(data)
    except OSError:
        pass
    client.close()
    print(f"received {total}", flush=True)
"""


def start_impostor(as_other_account):
    command = [sys.executable, "-c", IMPOSTOR]
    if as_other_account:
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
    impostor = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, start_new_session=True)
    check(impostor.stdout.readline().strip() == "listening",
          f"an impostor of {'another account' if as_other_account else 'this account'} listens on 33069")
    return impostor


def stop_impostor(impostor):
    os.killpg(impostor.pid, signal.SIGKILL)
    output, _ = impostor.communicate(timeout=10)
    counts = [int(line.split()[1]) for line in output.splitlines() if line.startswith("received ")]
    return counts


def backups(paths):
    folder = os.path.join(paths.data_root, "backups")
    return sorted(name for name in os.listdir(folder) if name.endswith(".sql.gz")) if os.path.isdir(folder) else []


def backup_now(paths, env):
    tool = os.path.join(paths.install, "pelluvia-backup")
    return subprocess.run([tool, "now"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=600)


def prepare_data(paths, env):
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    os.kill(run.pid, signal.SIGINT)
    check(run.wait_for_end(real.STOP_LIMIT_SECONDS) == 0, "the launcher made the data folder and stopped")


def impostor_gets_nothing(paths, env, as_other_account):
    before = backups(paths)
    impostor = start_impostor(as_other_account)
    try:
        result = backup_now(paths, env)
    finally:
        counts = stop_impostor(impostor)
    check(result.returncode == 1, "pelluvia-backup now ends with status 1", f"status {result.returncode}:\n{result.stdout}")
    check("Nothing was sent to it: the database password goes to Pelluvia Server's own database server only."
          in result.stdout, "it says that nothing was sent to the program on the port", result.stdout)
    # Run as root, the tool sees every account's programs and names the impostor either way.
    check(f"(process id {impostor.pid})" in result.stdout, "it names the program's process id", result.stdout)
    check(sum(counts) == 0, "the impostor received no byte", f"bytes after each client: {counts}")
    check_equal(backups(paths), before, "no backup was written")


def lookalikes(paths):
    """Processes of another account whose command lines name files of the data folder the way a
    database server that a killed backup command left would."""
    started = []
    for name in ("my-restore.ini", "database-password.cnf", os.path.join("test-restore-1", "my.ini")):
        argument = "--defaults-file=" + os.path.join(paths.data_root, name)
        started.append(subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         sys.executable, "-c", "import time; time.sleep(600)", argument],
                                        start_new_session=True))
    return started


def all_steps(paths, env):
    prepare_data(paths, env)
    impostor_gets_nothing(paths, env, as_other_account=False)
    impostor_gets_nothing(paths, env, as_other_account=True)

    # With the school's server stopped, `now` starts a database server of its own, and first stops
    # what killed backup commands left: never another account's process, whatever it names.
    others = lookalikes(paths)
    try:
        before = backups(paths)
        log_before = real.file_size(paths.launcher_log)
        result = backup_now(paths, env)
        check(result.returncode == 0 and len(backups(paths)) == len(before) + 1,
              "without the impostor, pelluvia-backup now takes its backup", result.stdout)
        check(all(other.poll() is None for other in others),
              "another account's processes that name files of the data folder still run")
        log = real.read_from(paths.launcher_log, log_before)
        check("started for itself is still running" not in log, "and none of them was taken for a leftover", log)
    finally:
        for other in others:
            os.killpg(other.pid, signal.SIGKILL)
            other.wait()


def main():
    real.main_over_staged_install(__doc__, "pelluvia-impostor-", all_steps)


if __name__ == "__main__":
    main()
