#!/usr/bin/env python3
"""The database password for real on Linux: Debian's MariaDB and PHP behind the runtime adapters,
and the sample application.

usage: launcher_password_real_test.py <build-dir> [--keep]

Runs in a network namespace of its own (as root, through unshare), so that ports 33069 and 8080
are its own. Steps:

  1. a desktop start on a new folder: no password file, root signs in without a password;
     my.ini limits the server's files to data/files; a notice is written;
  2. a start as a service (INVOCATION_ID, and SYSTEMD_EXEC_PID equal to the launcher's pid) on
     that passwordless folder: database-password.cnf appears, 0600, in option-file form, with a
     password of 40 letters and digits; root without a password is refused, with the file let
     in; no account without a password remains; the application still reads and writes and got
     the password in QUORLANE_DB_PASS; no process of ours has the password on its command line;
     `pelluvia-backup now` works; SIGTERM stops both servers in order;
  3. a desktop start on the folder with a password uses it; SIGINT stops in order;
  4. a start killed after setting the password but before keeping it (the kept file renamed
     back to pending): the next, desktop, start keeps the same password;
  5. the password file replaced by a link, then by a folder: the start ends with status 1 and
     says why, and the database server is not started.

Every process started is killed again, also on failure.
"""

import os
import re
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_real_test as real  # noqa: E402
from launcher_real_test import CheckFailed, check, check_equal  # noqa: E402


def password_file(paths):
    return os.path.join(paths.data_root, "database-password.cnf")


def client(paths, *args, option_file=None):
    """Runs the client adapter; gives (status, output)."""
    command = [paths.mysql] + ([f"--defaults-extra-file={option_file}"] if option_file else [])
    command += ["-h127.0.0.1", f"-P{real.DB_PORT}", "-uroot", "-N", "-B", *args]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode("utf-8", errors="replace")


def start_service(paths, env):
    """A launcher started as the service manager starts one: through a shell that sets
    SYSTEMD_EXEC_PID to its own pid and then becomes the launcher."""
    service_env = dict(env, INVOCATION_ID="0123456789abcdef0123456789abcdef")
    service_env.pop("NOTIFY_SOCKET", None)
    wrapper = os.path.join(paths.fake_bin, "as-service")
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write(f'#!/bin/sh\nSYSTEMD_EXEC_PID=$$ exec "{paths.launcher}"\n')
    os.chmod(wrapper, 0o755)
    original = paths.launcher
    paths.launcher = wrapper
    try:
        run = real.LauncherRun(paths, service_env)
    finally:
        paths.launcher = original
    wait_until_running(run)
    return run


def start_desktop(paths, env):
    run = real.LauncherRun(paths, env)
    run.wait_until_started()
    return run


def wait_until_running(run):
    run.wait_for_console("Pelluvia Server is running.", real.START_LIMIT_SECONDS)
    deadline = time.monotonic() + 30
    while not run.stop_signals_armed():
        if time.monotonic() > deadline or run.process.poll() is not None:
            raise CheckFailed("the launcher did not take over its stop signals; console:\n" + run.console())
        time.sleep(0.05)


def stop(run, how):
    os.kill(run.pid, how)
    status = run.wait_for_end(real.STOP_LIMIT_SECONDS)
    check(status == 0, f"{how.name}: the launcher ends with status 0", f"status {status}\n{run.console()}")
    check(not real.answers(real.DB_PORT) and not real.answers(real.WEB_PORT), "both ports are closed")
    mysqld_log = run.mysqld_log()
    check("Normal shutdown" in mysqld_log and "Shutdown complete" in mysqld_log,
          "the database server stopped in order (the administration tool's request was let in)",
          mysqld_log[-3000:])


def app_reads_and_writes(notices):
    status, _, page = real.request("GET", real.APP_URL)
    check(status == 200 and all(n in page for n in notices), "the start page shows every notice from the database",
          f"status {status}:\n{page}")
    notice = f"notice {len(notices) + 1} {time.time()}"
    status, _, _ = real.request("POST", real.APP_URL, {"body": notice})
    check(status == 303, f"the application wrote the notice {notice!r}")
    return notices + [notice]


def kept_password(paths):
    path = password_file(paths)
    info = os.lstat(path)
    check(stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600 and info.st_uid == os.getuid(),
          f"{path} is a file of the launcher's account with the mode 0600", oct(info.st_mode))
    with open(path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^\[client\]\nuser=root\npassword=([A-Za-z0-9]{40})\nhost=127\.0\.0\.1\nport=33069\n\Z", text,
                      re.MULTILINE)
    check(match is not None, "the file is an option file with user, a 40-character password, host and port", text)
    return match.group(1)


def processes_with(text):
    """Pids of every process whose command line holds `text`."""
    found = []
    for pid in real.all_pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


def all_steps(paths, env):
    print("# 1. a desktop start on a new folder", flush=True)
    run = start_desktop(paths, env)
    check(not os.path.exists(password_file(paths)), "a desktop start leaves a new folder without a password")
    code, _ = client(paths, "-e", "SELECT 1")
    check(code == 0, "root signs in without a password, as the original design has it")
    with open(paths.my_ini, encoding="utf-8") as f:
        check(f"secure_file_priv={paths.data_root}/data/files\n" in f.read(), "my.ini sets secure_file_priv")
    check(os.path.isdir(os.path.join(paths.data_root, "data", "files")), "the folder data/files exists")
    status, _, page = real.request("GET", real.SETUP_URL)
    check(status == 200 and "Setup complete" in page, "the setup page creates the tables", page)
    code, output = client(paths, "-e", "SELECT LOAD_FILE('/etc/passwd') IS NULL")
    check(code == 0 and output.strip() == "1", "the server reads no file outside data/files", output)
    notices = app_reads_and_writes([])
    stop(run, signal.SIGINT)

    print("# 2. a start as a service on that passwordless folder", flush=True)
    run = start_service(paths, env)
    password = kept_password(paths)
    check(not os.path.exists(password_file(paths) + ".pending"), "no pending password file is left")
    check(not os.path.exists(os.path.join(paths.data_root, "database-password.sql.partial")),
          "no statement work file is left")
    code, output = client(paths, "-e", "SELECT 1")
    check(code != 0 and "Access denied" in output, "root without a password is refused", output)
    code, output = client(paths, "-e", real_passwordless_query(), option_file=password_file(paths))
    check(code == 0 and output.strip() == "", "no account signs in without a password", output)
    for account in ["root@localhost", "root@127.0.0.1", "root@::1"]:
        user, host = account.split("@", 1)
        code, output = client(paths, "-e", f"SELECT JSON_VALUE(Priv, '$.authentication_string') <> '' FROM "
                              f"mysql.global_priv WHERE User='{user}' AND Host='{host}'", option_file=password_file(paths))
        check(code == 0 and output.strip() == "1", f"{account} has a password", output)
    notices = app_reads_and_writes(notices)
    php = [pid for _, pid in real.listeners(real.WEB_PORT)]
    check(php and all(environment_of(pid).get(b"QUORLANE_DB_PASS") == password.encode() for pid in php),
          "the web server got the password in QUORLANE_DB_PASS")
    check(processes_with(password) == [], "no process has the password on its command line")
    code, output = subprocess.run([os.path.join(paths.install, "pelluvia-backup"), "now"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode, ""
    check(code == 0, "pelluvia-backup now takes a backup with the password")
    stop(run, signal.SIGTERM)

    print("# 3. a desktop start on the folder with a password", flush=True)
    run = start_desktop(paths, env)
    check(kept_password(paths) == password, "the password is the same")
    code, _ = client(paths, "-e", "SELECT 1")
    check(code != 0, "root without a password is still refused")
    notices = app_reads_and_writes(notices)
    stop(run, signal.SIGINT)

    print("# 4. a start killed after setting the password, before keeping it", flush=True)
    os.rename(password_file(paths), password_file(paths) + ".pending")
    run = start_desktop(paths, env)
    check(kept_password(paths) == password, "the pending password became the kept one")
    check(not os.path.exists(password_file(paths) + ".pending"), "the pending file is gone")
    notices = app_reads_and_writes(notices)
    stop(run, signal.SIGINT)

    print("# 5. a password file that cannot be read", flush=True)
    aside = password_file(paths) + ".aside"
    os.rename(password_file(paths), aside)
    for what, plant in [("a link", lambda p: os.symlink(aside, p)), ("a folder", os.mkdir)]:
        plant(password_file(paths))
        run = real.LauncherRun(paths, env)
        status = run.wait_for_end(120)
        console = run.console()
        check(status == 1 and "Could not read the database password." in console
              and password_file(paths) in console, f"{what} at the password file's name: status 1 and the message",
              f"status {status}:\n{console}")
        check(not real.answers(real.DB_PORT), "the database server was not started")
        (os.rmdir if what == "a folder" else os.remove)(password_file(paths))
    os.rename(aside, password_file(paths))


def real_passwordless_query():
    return ("SELECT CONCAT(User, '@', Host) FROM mysql.global_priv "
            "WHERE IFNULL(JSON_VALUE(Priv, '$.is_role'), 'false') <> 'true' "
            "AND IFNULL(JSON_VALUE(Priv, '$.account_locked'), 'false') <> 'true' "
            "AND IFNULL(JSON_VALUE(Priv, '$.authentication_string'), '') = ''")


def main():
    # Ports of its own: the test runs again inside a new network namespace with loopback up.
    if os.environ.get("PELLUVIA_OWN_NETWORK") != "1" and os.getuid() == 0:
        os.environ["PELLUVIA_OWN_NETWORK"] = "1"
        os.execvp("unshare", ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    real.main_over_staged_install(__doc__, "pelluvia-password-", all_steps)


if __name__ == "__main__":
    main()
