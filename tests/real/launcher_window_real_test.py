#!/usr/bin/env python3
"""The launcher for real on Linux with its own window: Debian's MariaDB and PHP, the sample
application, and the real WebKitGTK on an X server of the test's own (Xvfb).

usage: launcher_window_real_test.py <build-dir> [--keep]

Stages an install folder as launcher_real_test.py does (a stand-in xdg-open records any
fallback), then two runs of the launcher with DISPLAY set:

  1. the first run: the window "Pelluvia Server" appears, asks the web server for the setup
     page "/install/", and no fallback happens; the close box stops both servers, the launcher
     ends with status 0, and nothing it started is left (servers nor web engine processes);
  2. a restart: the window asks for "/"; SIGINT while it is open stops everything the same way;
  3. another restart, and the X server ends while the window is open (as it does with the
     session): the launcher notes it, stops everything the same way and ends with status 0.

Without a display the launcher falls back to the browser as before: launcher_real_test.py covers
that. With PELLUVIA_SCREENSHOTS set to a folder, a screenshot of each window goes there. Uses
ports 33069 and 8080.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "webview-gtk"))
import launcher_real_test as real  # noqa: E402
from launcher_real_test import CheckFailed, check, check_equal, ok  # noqa: E402
from xdisplay import XServer  # noqa: E402

WINDOW_TITLE = "Pelluvia Server"
WINDOW_LIMIT_SECONDS = 120


def descendants(pid):
    """Every process below `pid`, children first."""
    children = {}
    for other in real.all_pids():
        try:
            children.setdefault(real.parent_of(other), []).append(other)
        except (OSError, IndexError, ValueError):
            pass
    found = []
    pending = [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def php_requests(paths):
    """The paths the web server was asked for, in order, from Apache's access log."""
    try:
        with open(paths.access_log, encoding="utf-8", errors="replace") as f:
            return re.findall(r'"GET (\S+) HTTP/[0-9.]+"', f.read())
    except FileNotFoundError:
        return []


def wait_for_request(paths, path, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if path in php_requests(paths):
            return True
        time.sleep(0.1)
    return False


def expected_console(first_run, console):
    match = real.LAN_LINE.search(console)
    text = (real.FIRST_RUN_LINE if first_run else "") + real.START_LINES + real.banner(match.group(1) if match else "")
    return text + (real.SETUP_PAGE_LINE if first_run else "")


def start_with_window(paths, env, x, first_run, url_path):
    run = real.LauncherRun(paths, env)
    window = x.find_window(WINDOW_TITLE, WINDOW_LIMIT_SECONDS)
    if window is None:
        raise CheckFailed(f"no window {WINDOW_TITLE!r} within {WINDOW_LIMIT_SECONDS} s; console:\n{run.console()}")
    ok(f"the window {WINDOW_TITLE!r} appeared {time.monotonic() - run.started:.2f} s after the start")
    check(wait_for_request(paths, url_path, WINDOW_LIMIT_SECONDS),
          f"the web server's log shows the window's request for {url_path!r}", f"requests: {php_requests(paths)}")
    check_equal(run.console(), expected_console(first_run, run.console()),
                "the console shows the start and the banner, and no fallback line")
    check_equal([entry.split("\n", 1)[0] for entry in run.log()], real.expected_log(paths, first_run)[:-1],
                "launcher.log holds the entries of the start and nothing about a missing runtime")
    check(not os.path.exists(paths.browser_record), "xdg-open was not started")
    return run, window


def check_everything_stopped(run, started, how, sent, display_gone=False):
    status = run.wait_for_end(real.STOP_LIMIT_SECONDS)
    if status is None:
        raise CheckFailed(f"the launcher did not end within {real.STOP_LIMIT_SECONDS} s of {how}")
    check(status == 0, f"{how}: the launcher ends with status 0 after {time.monotonic() - sent:.2f} s",
          f"status {status}; console:\n{run.console()}")
    if display_gone:
        # The web engine's own processes share the console and may complain of the lost display.
        check(real.STOP_LINES in run.console(), "the console shows the stop lines", run.console())
    else:
        check(run.console().endswith(real.STOP_LINES), "the console ends with the stop lines", run.console())
    check_equal(run.log()[-1], "Shutting down...", "launcher.log got \"Shutting down...\" as its last entry")
    deadline = time.monotonic() + 10  # the web engine's processes end once the launcher's connection is gone
    left = started
    while left and time.monotonic() < deadline:
        left = [pid for pid in started if real.running(pid)]
        time.sleep(0.1)
    names = {pid: real.command_name(pid) for pid in left if real.running(pid)}
    check(not left, f"nothing the launcher started is left ({len(started)} processes)", f"still running: {names}")
    check(not real.answers(real.DB_PORT) and not real.answers(real.WEB_PORT), "ports 33069 and 8080 are closed")
    mysqld_log = run.mysqld_log()
    check("Normal shutdown" in mysqld_log, "mysqld.log shows the database server's orderly shutdown")


def processes_started(run, servers):
    started = descendants(run.pid)
    names = sorted({real.command_name(pid) for pid in started})
    check(set(servers) <= set(started) and any(name.startswith("WebKit") for name in names),
          f"the launcher runs both servers and the web engine's processes: {names}")
    return started


def screenshot(x, name):
    folder = os.environ.get("PELLUVIA_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        x.screenshot(os.path.join(folder, name))
        ok(f"screenshot {os.path.join(folder, name)}")


def first_run(paths, env, x):
    print("# first run with the window, closed with its close box", flush=True)
    run, window = start_with_window(paths, env, x, True, "/install/")
    servers = real.check_servers(run)
    started = processes_started(run, servers)
    time.sleep(2)  # lets the page paint
    screenshot(x, "launcher-window-setup.png")
    sent = time.monotonic()
    x.click_close_box(window)
    check_everything_stopped(run, started, "the close box", sent)


def later_run(paths, env, x):
    print("# a restart with the window, stopped with SIGINT", flush=True)
    run, _ = start_with_window(paths, env, x, False, "/")
    servers = real.check_servers(run)
    started = processes_started(run, servers)
    time.sleep(2)
    screenshot(x, "launcher-window-start-page.png")
    sent = time.monotonic()
    os.kill(run.pid, signal.SIGINT)
    check_everything_stopped(run, started, "SIGINT", sent)


DISPLAY_LOST_LINE = "The connection to the display was lost (the session has ended); stopping Pelluvia Server."


def display_lost(paths, env, x):
    print("# a restart with the window, and the X server ends under it", flush=True)
    run, _ = start_with_window(paths, env, x, False, "/")
    servers = real.check_servers(run)
    started = processes_started(run, servers)
    sent = time.monotonic()
    x.stop()
    check_everything_stopped(run, started, "the end of the X server", sent, display_gone=True)
    check_equal(run.log()[-2:], [DISPLAY_LOST_LINE, "Shutting down..."],
                "launcher.log says why it stopped, before \"Shutting down...\"")


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--keep"]
    keep = "--keep" in sys.argv[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    launcher = os.path.join(os.path.abspath(args[0]), "bin", "pelluvia-launcher")
    root = os.path.realpath(tempfile.mkdtemp(prefix="pelluvia-window-"))
    paths = real.Paths(root)
    passed = False
    x = None
    try:
        real.preconditions(launcher)
        subprocess.run([os.path.join(real.REPO, "scripts", "stage"), os.path.dirname(os.path.dirname(launcher)),
                        paths.install], check=True, stdout=subprocess.DEVNULL)
        ok(f"staged the install folder {paths.install!r}")
        real.write_browser_stand_in(paths)
        x = XServer()
        env = x.env(dict(os.environ, ProgramData=paths.program_data,
                         PATH=paths.fake_bin + os.pathsep + os.environ.get("PATH", "")))
        first_run(paths, env, x)
        later_run(paths, env, x)
        display_lost(paths, env, x)
        passed = True
        print("all checks passed")
    except CheckFailed as failure:
        print(f"FAIL - {failure}", flush=True)
        real.show_logs(paths)
    except Exception:
        print("FAIL - the test itself broke:\n" + traceback.format_exc(), flush=True)
        real.show_logs(paths)
    finally:
        for run in real.started_runs:
            for pid in descendants(run.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            run.kill()
        if x:
            x.stop()
        if keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
