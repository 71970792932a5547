#!/usr/bin/env python3
"""The launcher as a system service, for real on Linux: Debian's MariaDB and PHP behind the
runtime adapters, and the sample application.

usage: launcher_notify_real_test.py <build-dir> [--keep]

Runs the launcher as the service manager starts a service of Type=notify: SYSTEMD_EXEC_PID set
to the launcher's own process id (a shell sets it and then becomes the launcher), INVOCATION_ID
set as for every process of a unit, and NOTIFY_SOCKET naming a datagram socket of the test's own that records every message with
the sender's pid and whether port 8080 answered when it came. Two runs, one over a socket path
and one over an abstract socket name:

  - "READY=1" arrives once, from the launcher itself, and only when port 8080 answers;
  - no window and no browser (a stand-in xdg-open records any call), the setup page named on
    the console instead on a first run;
  - neither server inherits NOTIFY_SOCKET;
  - SIGTERM: "STOPPING=1" arrives while the stop is under way, the launcher ends with status 0,
    both servers stopped in order; between READY=1 and STOPPING=1 only the status line
    ("Serving the application on port 8080") and WATCHDOG=1, the sign of life, were sent.

A third start gets SIGTERM while the database server comes up: the stop waits until the start is
through, then runs in order (no server left, status 0). A fourth start inherits SYSTEMD_EXEC_PID
naming another process, as from a shell inside some unit: it runs as a desktop program (the
browser fallback).

Uses ports 33069 and 8080. Every process started is killed again, also on failure.
"""

import os
import signal
import socket
import sys
import threading
import time

import launcher_real_test as real
from launcher_real_test import CheckFailed, check, check_equal

INVOCATION_ID = "0123456789abcdef0123456789abcdef"


def as_service(paths, env):
    """A LauncherRun of the launcher as the service manager starts it: a shell that sets
    SYSTEMD_EXEC_PID to its own process id and then becomes the launcher, keeping that id."""
    return real.LauncherRun(paths, dict(env, INVOCATION_ID=INVOCATION_ID),
                            ["/bin/sh", "-c", 'SYSTEMD_EXEC_PID=$$ exec "$0"', paths.launcher])


def inside_a_unit(paths, env):
    """A launcher started from a shell inside some unit: it inherits the shell's SYSTEMD_EXEC_PID
    and INVOCATION_ID, and is a desktop program all the same."""
    run = real.LauncherRun(paths, dict(env, INVOCATION_ID=INVOCATION_ID, SYSTEMD_EXEC_PID=str(os.getpid())))
    run.wait_until_started()
    # The launcher prints the fallback line, then starts the browser helper, which writes its
    # record on its own time.
    deadline = time.monotonic() + 10
    while not os.path.exists(paths.browser_record) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(real.FALLBACK_LINE in run.console() and os.path.exists(paths.browser_record),
          "a launcher that inherited another process's SYSTEMD_EXEC_PID opens the browser, as a desktop program",
          run.console())
    os.kill(run.pid, signal.SIGTERM)
    check(run.wait_for_end(real.STOP_LIMIT_SECONDS) == 0, "it ends with status 0 on SIGTERM")
    os.remove(paths.browser_record)
SETUP_NAMED = f"First run {real.DASH} set Pelluvia up at http://localhost:8080/install/\n"


class NotificationReceiver:
    """A datagram socket standing in for the service manager's notification socket."""

    def __init__(self, address):
        self.address = address
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        bind_to = "\0" + address[1:] if address.startswith("@") else address
        self.socket.bind(bind_to)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.messages = []  # (message, sender pid, port 8080 answered, monotonic time)
        self._lock = threading.Lock()
        threading.Thread(target=self._receive, daemon=True).start()

    def _receive(self):
        credentials_size = socket.CMSG_SPACE(12)
        while True:
            try:
                data, ancillary, _, _ = self.socket.recvmsg(4096, credentials_size)
            except OSError:
                return
            web_answers = real.answers(real.WEB_PORT)
            sender = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    sender = int.from_bytes(value[0:4], sys.byteorder)
            with self._lock:
                self.messages.append((data.decode("utf-8", "replace"), sender, web_answers, time.monotonic()))

    def received(self):
        with self._lock:
            return list(self.messages)

    def wait_for(self, message, limit, run):
        deadline = time.monotonic() + limit
        while True:
            for entry in self.received():
                if entry[0] == message:
                    return entry
            if time.monotonic() > deadline:
                raise CheckFailed(f"no {message!r} came within {limit} s; received {self.received()}")
            if run.process.poll() is not None:
                raise CheckFailed(f"the launcher ended with status {run.process.returncode} before {message!r}; "
                                  f"its console:\n{run.console()}")
            time.sleep(0.02)

    def close(self):
        self.socket.close()
        if not self.address.startswith("@"):
            try:
                os.unlink(self.address)
            except FileNotFoundError:
                pass


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [entry.decode("utf-8", "replace") for entry in f.read().split(b"\0") if entry]


def service_run(paths, env, address, first_run):
    receiver = NotificationReceiver(address)
    try:
        run = as_service(paths, dict(env, NOTIFY_SOCKET=address))
        ready = receiver.wait_for("READY=1", real.START_LIMIT_SECONDS, run)
        took = ready[3] - run.started
        check(ready[1] == run.pid, f"READY=1 came from the launcher itself (pid {run.pid}) after {took:.2f} s",
              f"sender pid {ready[1]}")
        check(ready[2], "port 8080 answered when READY=1 came")
        run.wait_for_console("=" * 66 + "\n\n" + (SETUP_NAMED if first_run else ""), 30)
        deadline = time.monotonic() + 10
        while not run.stop_signals_armed():
            check(time.monotonic() < deadline, "the launcher takes over the stop signals after its start")
            time.sleep(0.01)

        servers = real.check_servers(run)
        for pid in servers:
            names = [entry.split("=", 1)[0] for entry in environment_of(pid)]
            check("NOTIFY_SOCKET" not in names and "INVOCATION_ID" in names,
                  f"{real.command_name(pid)} (pid {pid}) did not inherit NOTIFY_SOCKET")
        check(not os.path.exists(paths.browser_record), "no browser was started")
        # The banner's own lines are the banner tests' business; what stands around it is this one's.
        console = run.console()
        # The first start as a service gives the new database its password; later ones use it.
        database_lines = "Starting the database engine...\n" + ("Giving the database a password...\n" if first_run else "")
        start_lines = ((real.FIRST_RUN_LINE if first_run else "") +
                       real.START_LINES.replace("Starting the database engine...\n", database_lines))
        check_equal(console[:len(start_lines)], start_lines, "the console starts with the start lines")
        check(" Pelluvia Server is running.\n" in console, "the banner follows")
        check(console.endswith("=" * 66 + "\n\n" + (SETUP_NAMED if first_run else "")),
              "the console ends with the banner" + (" and names the setup page" if first_run else "") +
              ", with no fallback line", console)

        # While both servers answer, the launcher's watch says what it does and sends its sign of
        # life for the unit's watchdog.
        watchdog = receiver.wait_for("WATCHDOG=1", 10, run)
        check(watchdog[1] == run.pid, "WATCHDOG=1 came from the launcher itself")

        received_before_stop = len(receiver.received())
        sent = time.monotonic()
        os.kill(run.pid, signal.SIGTERM)
        stopping = receiver.wait_for("STOPPING=1", 30, run)
        check(stopping[1] == run.pid, "STOPPING=1 came from the launcher itself")
        status = run.wait_for_end(real.STOP_LIMIT_SECONDS)
        check(status == 0, f"SIGTERM: the launcher ended with status 0 after {time.monotonic() - sent:.2f} s",
              f"status {status}")
        check(stopping[3] <= time.monotonic() and stopping[3] >= sent, "STOPPING=1 came after the signal")
        # The sign of life comes every second: its repeats are one here.
        messages = [entry[0] for entry in receiver.received()]
        messages = [m for i, m in enumerate(messages) if i == 0 or not (m == "WATCHDOG=1" and messages[i - 1] == m)]
        check_equal(messages, ["READY=1", "STATUS=Serving the application on port 8080", "WATCHDOG=1", "STOPPING=1"],
                    "the manager got READY=1, the status line, the sign of life while both servers answered, and "
                    f"STOPPING=1, nothing else ({received_before_stop} before the stop)")
        check(run.console().endswith(real.STOP_LINES), "the console ends with the stop lines")
        left = [pid for pid in servers if real.running(pid)]
        check(not left, "neither server is left running", f"still running: {left}")
        mysqld_log = run.mysqld_log()
        check("mariadbd: Shutdown complete" in mysqld_log, "the database server shut down in order",
              mysqld_log[-3000:])
    finally:
        receiver.close()


def stop_during_start(paths, env):
    """SIGTERM while the database server comes up: the stop waits for the start, then runs in order."""
    run = as_service(paths, env)
    run.wait_for_console("Starting the database engine...\n", real.START_LIMIT_SECONDS)
    os.kill(run.pid, signal.SIGTERM)
    status = run.wait_for_end(real.START_LIMIT_SECONDS + real.STOP_LIMIT_SECONDS)
    check(status == 0, "SIGTERM during the start: the launcher ended with status 0", f"status {status}")
    console = run.console()
    check("Pelluvia Server is running." in console and console.endswith(real.STOP_LINES),
          "the start went through and the stop followed", console)
    check(not real.answers(real.DB_PORT) and not real.answers(real.WEB_PORT), "both ports are closed")
    check(not real.processes_under(paths.root), "no process names the temporary folders")
    check("mariadbd: Shutdown complete" in run.mysqld_log(), "the database server shut down in order")


def all_runs(paths, env):
    for name in ("NOTIFY_SOCKET", "INVOCATION_ID", "SYSTEMD_EXEC_PID"):
        env.pop(name, None)
    service_run(paths, env, os.path.join(paths.root, "notify"), first_run=True)
    service_run(paths, env, f"@pelluvia-notify-test-{os.getpid()}", first_run=False)
    stop_during_start(paths, env)
    inside_a_unit(paths, env)


def main():
    real.main_over_staged_install(__doc__, "pelluvia-notify-", all_runs)


if __name__ == "__main__":
    main()
