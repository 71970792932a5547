#!/usr/bin/env python3
"""PHP's built-in server, the web server of a runtime without Apache, with worker processes over
the real runtime: the launcher gives it two workers for each core (4 to 16), an administrator's
PHP_CLI_SERVER_WORKERS is kept, and PHP's built-in server forks that many workers that serve the
port beside it.

usage: launcher_workers_real_test.py <build-dir> [--keep]

Stages an install folder as launcher_real_test.py does, without Apache, and runs the launcher
twice: without PHP_CLI_SERVER_WORKERS, stopped with SIGINT, then with PHP_CLI_SERVER_WORKERS=3,
stopped with SIGTERM. Before each stop: the web server has its workers, each in its process group and each holding the
listening socket of port 8080, and the start page answers. After it: the launcher ended with
status 0, no process names the temporary folders (workers included), and nothing listens on
8080 or 33069.

Run in a network namespace of its own (see CMakeLists.txt), so that the fixed ports of other
runs on the same computer do not meet its own.
"""

import os
import signal

import launcher_real_test as real
from launcher_real_test import check, check_equal

WORKERS = 3
# Without PHP_CLI_SERVER_WORKERS the launcher gives PHP two workers for each core, 4 to 16.
DEFAULT_WORKERS = max(4, min(16, 2 * os.cpu_count()))


def children_of(pid):
    return [child for child in real.all_pids() if real.running(child) and parent_of_or_none(child) == pid]


def parent_of_or_none(pid):
    try:
        return real.parent_of(pid)
    except OSError:
        return None


def check_workers(run, count):
    """The web server, its workers, their group and their sockets; gives every pid found."""
    holders = sorted({pid for _, pid in real.listeners(real.WEB_PORT)})
    servers = [pid for pid in holders if parent_of_or_none(pid) == run.pid]
    check(len(servers) == 1, "one process that listens on 8080 is the launcher's own child",
          f"holders of 8080: {holders}")
    php = servers[0]
    workers = sorted(children_of(php))
    check(len(workers) == count, f"the web server (pid {php}) has {count} worker processes", f"children: {workers}")
    check_equal(holders, sorted([php] + workers), "the web server and its workers, and nothing else, hold port 8080")
    check(all(os.getpgid(worker) == php for worker in workers),
          "the workers are in the web server's process group, which the web server leads")
    # The setup page creates the tables when they are missing and leaves them alone otherwise.
    status, _, page = real.request("GET", real.SETUP_URL)
    check(status == 200, "the setup page answers 200", f"status {status}:\n{page}")
    status, _, page = real.request("GET", real.APP_URL)
    check(status == 200 and "Connected to the database" in page, "the start page answers 200 from the database",
          f"status {status}:\n{page}")
    return [php] + workers


def run_and_stop(paths, env, how, count):
    print(f"# a run stopped with {how.name}", flush=True)
    run = real.LauncherRun(paths, env)
    took = run.wait_until_started()
    print(f"# started in {took:.2f} s", flush=True)
    web_server = check_workers(run, count)
    os.kill(run.pid, how)
    status = run.wait_for_end(real.STOP_LIMIT_SECONDS)
    check(status == 0, f"{how.name}: the launcher ends with status 0", f"status {status}")
    left = [pid for pid in web_server if real.running(pid)]
    check(not left, "neither the web server nor any of its workers runs on", f"still running: {left}")
    leftovers = real.processes_under(paths.root)
    check(not leftovers, "no process names the temporary folders (pgrep -f)", f"pids: {leftovers}")
    check_equal(real.listeners(real.WEB_PORT) + real.listeners(real.DB_PORT), [],
                f"nothing listens on {real.WEB_PORT} or {real.DB_PORT}")
    check(not real.answers(real.WEB_PORT), f"port {real.WEB_PORT} does not answer")


def both_runs(paths, env):
    env.pop("PHP_CLI_SERVER_WORKERS", None)
    run_and_stop(paths, env, signal.SIGINT, DEFAULT_WORKERS)
    run_and_stop(paths, dict(env, PHP_CLI_SERVER_WORKERS=str(WORKERS)), signal.SIGTERM, WORKERS)


def main():
    real.main_over_staged_install(__doc__, "pelluvia-workers-", both_runs, with_apache=False)


if __name__ == "__main__":
    main()
