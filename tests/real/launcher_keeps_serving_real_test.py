#!/usr/bin/env python3
"""The launcher keeps both servers serving over the real runtime: a server that dies is said and
started again; one that keeps dying makes the launcher give up in order.

usage: launcher_keeps_serving_real_test.py <build-dir> [--keep]

Stages an install folder as launcher_real_test.py does, then:

  1. a run in which a notice is written, Apache's parent is killed with kill -9 (its children go
     on holding the port), then the database server: each is back within 10 s, the start page
     shows the notice again, and the console and launcher.log say what ended and that it is back;
     a second launcher of the same install folder over another data folder meanwhile ends with
     status 1 naming the port it needs, and touches neither of the first one's servers;
  2. a run whose web server can no longer start once it was killed (its program replaced by one
     that ends at once): the launcher tries again after pauses that grow, gives up on the fifth
     end, stops the database server in order and ends with status 3 and its message, leaving no
     process behind.

Run in a network namespace of its own (see CMakeLists.txt).
"""

import os
import signal
import time

import launcher_real_test as real
from launcher_real_test import check, check_equal

BACK_WITHIN_SECONDS = 10
# The pauses before the starts again (0, 5, 30, 60 s) and the failed starts themselves.
GIVE_UP_WITHIN_SECONDS = 240


def apache_parent(run):
    parents = [pid for pid in real.all_pids() if real.running(pid) and real.parent_of_or_none(pid) == run.pid
               and real.command_name(pid) == "apache2"]
    check(len(parents) == 1, "the launcher has one Apache child", f"found {parents}")
    return parents[0]


def database_server(run):
    db = real.listeners(real.DB_PORT)
    check(len(db) == 1 and real.parent_of(db[0][1]) == run.pid, "the database server is the launcher's child",
          f"listeners: {db}")
    return db[0][1]


def page_shows(notice, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            status, _, page = real.request("GET", real.APP_URL)
            if status == 200 and notice in page:
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def kill_and_see_it_back(run, paths, pid, name, log, notice):
    console_before = len(run.console())
    started = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    ended = f"The {name} stopped unexpectedly (signal: killed). Its log: {log}. Starting it again...\n"
    back = f"The {name} is running again.\n"
    run.wait_for_console(back, BACK_WITHIN_SECONDS)
    check(page_shows(notice, BACK_WITHIN_SECONDS - (time.monotonic() - started)),
          f"after kill -9 of the {name} (pid {pid}) the start page shows the notice again within "
          f"{BACK_WITHIN_SECONDS} s", run.console())
    print(f"# back after {time.monotonic() - started:.2f} s", flush=True)
    said = run.console()[console_before:]
    check(ended in said and said.index(ended) < said.index(back),
          f"the console says that the {name} stopped, how and where its log is, then that it is back", said)
    entries = [entry.split("\n", 1)[0] for entry in run.log()]
    check(ended.rstrip("\n") in entries and back.rstrip("\n") in entries, "launcher.log has both lines",
          "\n".join(entries[-10:]))


def second_data_folder_leaves_them_alone(paths, env, run, servers):
    other = dict(env, ProgramData=os.path.join(paths.root, "another data folder"))
    second = real.LauncherRun(paths, other)
    status = second.wait_for_end(real.START_LIMIT_SECONDS)
    check(status == 1 and "Pelluvia Server needs port" in second.console(),
          "a launcher of the same install folder over another data folder ends with status 1 naming the port",
          f"status {status}:\n{second.console()}")
    check(all(real.running(pid) for pid in servers), f"the first launcher's servers still run (pids {servers})")
    check(page_shows("", 5), "the first launcher still serves the application")


def a_run_whose_servers_come_back(paths, env):
    print("# a run: kill -9 of Apache's parent, then of the database server", flush=True)
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    status, _, _ = real.request("GET", real.SETUP_URL)
    check(status == 200, "the setup page answers 200")
    notice = f"written before the kills, {os.getpid()}"
    status, _, _ = real.request("POST", real.APP_URL, {"body": notice})
    check(status == 303, "a notice is written")

    kill_and_see_it_back(run, paths, apache_parent(run), "web server", paths.error_log, notice)
    kill_and_see_it_back(run, paths, database_server(run), "database server", paths.mysqld_log, notice)
    check_equal(real.sql(paths, "SELECT COUNT(*) FROM quorlane_erp.notices"), "1",
                "the database holds the one notice written before the kills")

    servers = [database_server(run), apache_parent(run)]
    second_data_folder_leaves_them_alone(paths, env, run, servers)

    os.kill(run.pid, signal.SIGINT)
    check(run.wait_for_end(real.STOP_LIMIT_SECONDS) == 0, "SIGINT: the launcher ends with status 0")
    left = real.processes_under(paths.root)
    check(not left, "no process names the temporary folders", f"pids: {left}")


def a_run_that_gives_up(paths, env):
    print("# a run whose web server cannot start again", flush=True)
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    database = database_server(run)
    httpd = os.path.join(paths.install, "runtime", "apache", "bin", "httpd")
    os.rename(httpd, httpd + ".real")
    with open(httpd, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\necho 'this web server ends at once' >&2\nexit 1\n")
    os.chmod(httpd, 0o755)
    try:
        started = time.monotonic()
        os.kill(apache_parent(run), signal.SIGKILL)
        status = run.wait_for_end(GIVE_UP_WITHIN_SECONDS)
        print(f"# gave up after {time.monotonic() - started:.2f} s", flush=True)
    finally:
        os.remove(httpd)
        os.rename(httpd + ".real", httpd)
    console = run.console()
    check(status == 3, "the launcher ends with status 3", f"status {status}:\n{console}")
    after_kill = console[console.index("The web server stopped unexpectedly (signal: killed)."):]
    check_equal([after_kill.count("Starting the web server...\n"),
                 after_kill.count("The web server could not be started again: ")], [4, 4],
                "it tried four times to start the web server again, and said each failure")
    for pause in ("Starting it again...", "Starting it again in 5 seconds...", "Starting it again in 30 seconds...",
                  "Starting it again in 60 seconds..."):
        check(pause in console, f"the console says \"{pause}\"")
    message = ("ERROR: The web server stopped 5 times within 10 minutes, so Pelluvia Server stopped trying to "
               "start it again, and has stopped.\n\nThe reason is usually at the end of its log:\n"
               f"{paths.error_log}\n\nOnce the cause is mended, start Pelluvia Server again.\n")
    check(message in console and console.index("\nShutting down Pelluvia Server...\n") < console.index(message),
          "the launcher stopped in order, then said why it gave up", console)
    check(not real.running(database), "the database server is gone")
    mysqld_log = run.mysqld_log()
    check("Normal shutdown" in mysqld_log, "the database server shut down in order", mysqld_log[-2000:])
    left = real.processes_under(paths.root)
    check(not left, "no process names the temporary folders", f"pids: {left}")


def all_runs(paths, env):
    a_run_whose_servers_come_back(paths, env)
    a_run_that_gives_up(paths, env)


def main():
    real.main_over_staged_install(__doc__, "pelluvia-keeps-serving-", all_runs)


if __name__ == "__main__":
    main()
