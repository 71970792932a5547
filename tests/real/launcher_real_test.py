#!/usr/bin/env python3
"""The launcher for real on Linux: Debian's MariaDB and PHP behind the runtime adapters, and the
sample application.

usage: launcher_real_test.py <build-dir> [--keep]

Stages an install folder (scripts/stage) from <build-dir>/bin/pelluvia-launcher under a
temporary folder whose path holds a blank, points ProgramData at a temporary folder too, and
puts a stand-in xdg-open first on PATH that only records the URL it was given. Then three runs
of the launcher, each with its console on a pipe:

  1. the first run: console and log lines, the setup URL handed to the browser, the database
     server on 127.0.0.1:33069 only, the application database in utf8mb4, the setup page and
     the start page served from the database, a notice written through the application;
     stopped with SIGINT;
  2. a restart: not a first run, the start URL handed to the browser, the notice still there;
     stopped with SIGTERM;
  3. another restart, stopped with SIGHUP;
  4. a launcher ended with kill -9 after a notice was written, and a start over the servers it
     left: those are stopped (the database server in order), one database server runs, both
     notices are there; stopped with SIGINT.

Every stop must end the launcher with status 0, print and log the stop lines, leave no server
process of ours behind and let the database server shut down in order. Uses ports 33069 and
8080. Every process started is killed again, also on failure; --keep leaves the temporary
folder in place for a look afterwards.
"""

import difflib
import fcntl
import http.client
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DB_PORT = 33069
WEB_PORT = 8080
APP_URL = "http://localhost:8080/"
SETUP_URL = "http://localhost:8080/install/"
DASH = "\u2014"

# The Debian programs behind the runtime adapters.
DEBIAN_PROGRAMS = ["/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb",
                   "/usr/bin/mariadb-admin", "/usr/bin/php"]

# The launcher's start may take long on a slow machine: the first run initialises the database.
START_LIMIT_SECONDS = 300
STOP_LIMIT_SECONDS = 120

# SIGHUP, SIGINT and SIGTERM as bits of the masks in /proc/<pid>/status.
STOP_SIGNAL_BITS = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


class CheckFailed(Exception):
    pass


def ok(what):
    print(f"ok   - {what}", flush=True)


def check(condition, what, detail=""):
    if not condition:
        raise CheckFailed(what + (f"\n{detail}" if detail else ""))
    ok(what)


def check_equal(actual, expected, what):
    """Passes when both are equal; otherwise fails showing a diff, line by line for texts."""
    if actual == expected:
        ok(what)
        return
    def lines(value):
        items = value.splitlines(keepends=True) if isinstance(value, str) else value
        return [repr(item) + "\n" for item in items]
    diff = "".join(difflib.unified_diff(lines(expected), lines(actual), "expected", "actual"))
    raise CheckFailed(f"{what}\n{diff}")


# --- texts the launcher writes ---------------------------------------------------------------

FIRST_RUN_LINE = f"First run {DASH} setting up the database (this takes a minute)...\n"
START_LINES = "Starting the database engine...\nStarting the web server...\n"
SETUP_PAGE_LINE = f"First run {DASH} opening the setup page...\n"
FALLBACK_LINE = (f"Could not open Pelluvia in its own window (see launcher.log) {DASH} opening it in your "
                 "default browser instead.\n")
STOP_LINES = "\nShutting down Pelluvia Server...\n"
LAN_LINE = re.compile(r" From OTHER computers on this network, open:  http://([0-9.]+):8080\n")


def banner(lan_ip):
    rule = "=" * 66 + "\n"
    if lan_ip:
        lan = f" From OTHER computers on this network, open:  http://{lan_ip}:8080\n"
    else:
        lan = (f" (Could not detect this computer's network address {DASH} check\n"
               "  the network settings for it if other computers need to connect.)\n")
    # A launcher that the service manager runs has no window to keep open; the launchers of these
    # tests are started by the test, never as the service manager's own process.
    closing = (f" Keep this window open, or the separate Pelluvia window, open {DASH}\n"
               " closing either one stops the server for everyone.\n")
    return ("\n" + rule + " Pelluvia Server is running.\n\n"
            " On THIS computer, open:                     http://localhost:8080\n" + lan + "\n" + closing + rule + "\n")


def expected_console(first_run, lan_ip):
    text = (FIRST_RUN_LINE if first_run else "") + START_LINES + banner(lan_ip)
    return text + (SETUP_PAGE_LINE if first_run else "") + FALLBACK_LINE


def expected_log(paths, first_run):
    """The first line of each launcher.log entry of one start, in order."""
    entries = ["=" * 40, f"Pelluvia Server starting. Install dir: {paths.install}"]
    if first_run:
        entries += [f"First run {DASH} initializing database data directory at {paths.db_data}",
                    "mysql_install_db output:"]
    entries += [f"Starting mysqld: {paths.install}/runtime/mysql/bin/mysqld --defaults-file={paths.my_ini}",
                "Database is up on port 33069",
                f"Starting Apache: {paths.install}/runtime/apache/bin/httpd -f {paths.httpd_conf} -DFOREGROUND",
                "Web server is up on port 8080",
                f'WebView2 runtime not detected (err=<nil>, version="") {DASH} will fall back to the system browser']
    return entries


BACKUP_ENTRY = re.compile(r"^(Taking a backup |Backup written: |Backup copied to |Old backup deleted: |Backup failed|"
                          r"Backup stopped|Backup postponed|Test restore |The test restore |  |"
                          r"warning: could not (copy the backup|delete an old backup|record the test restore))")
LOG_ENTRY = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$")


def log_entries(text):
    """The entries of a launcher.log text; a line without the time prefix continues the entry before it."""
    entries = []
    for line in text.splitlines():
        match = LOG_ENTRY.match(line)
        if match:
            entries.append(match.group(1))
        elif entries:
            entries[-1] += "\n" + line
        else:
            raise CheckFailed(f"launcher.log: a line without the time prefix opens the run: {line!r}")
    return entries


# --- processes and sockets -------------------------------------------------------------------

def process_state(pid):
    """The one-letter state of a process, or None when there is none with that pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def running(pid):
    state = process_state(pid)
    return state is not None and state not in ("Z", "X")


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def parent_of_or_none(pid):
    try:
        return parent_of(pid)
    except OSError:
        return None


def command_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return ""


def ipv6_from_proc(hexaddr):
    # /proc/net/tcp6 writes the address as four 32-bit words, each in the machine's byte order.
    raw = b"".join(bytes.fromhex(hexaddr[i:i + 8])[::-1] for i in range(0, 32, 8))
    return socket.inet_ntop(socket.AF_INET6, raw)


def listening_sockets():
    """Socket inode -> "address:port" (TCP) or "unix:path" of every listening socket."""
    found = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] != "0A":  # TCP_LISTEN
                    continue
                hexaddr, hexport = fields[1].split(":")
                if table == "tcp":
                    address = socket.inet_ntoa(bytes.fromhex(hexaddr)[::-1])
                else:
                    address = "[" + ipv6_from_proc(hexaddr) + "]"
                found[int(fields[9])] = f"{address}:{int(hexport, 16)}"
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[3], 16) & 0x10000:  # __SO_ACCEPTCON: a listening socket
                found[int(fields[6])] = "unix:" + (fields[7] if len(fields) > 7 else "")
    return found


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except OSError:
        pass
    return inodes


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def listeners(port):
    """(address, pid) of every listening TCP socket on the port, over all processes."""
    sockets = {inode: address for inode, address in listening_sockets().items()
               if address.endswith(f":{port}") and not address.startswith("unix:")}
    found = []
    for pid in all_pids():
        for inode in socket_inodes(pid) & sockets.keys():
            found.append((sockets[inode].rsplit(":", 1)[0], pid))
    return sorted(set(found))


def listening_of(pid):
    """Every listening socket a process holds, as "address:port" or "unix:path"."""
    sockets = listening_sockets()
    return sorted(sockets[inode] for inode in socket_inodes(pid) if inode in sockets)


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def processes_under(folder):
    """Pids of every process whose command line names the folder (pgrep -f)."""
    result = subprocess.run(["pgrep", "-f", "--", folder], stdout=subprocess.PIPE, text=True)
    return [int(pid) for pid in result.stdout.split()]


def local_address(address):
    """True when the address belongs to this computer: only then can a socket be bound to it."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


def non_loopback_ipv4_addresses():
    """The IPv4 address of each interface that has one, loopback left out."""
    found = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                answer = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
            except OSError:
                continue
            address = socket.inet_ntoa(answer[20:24])
            if not address.startswith("127."):
                found.append(address)
    return found


# --- the launcher ----------------------------------------------------------------------------

class Paths:
    def __init__(self, root):
        self.root = root
        self.install = os.path.join(root, "install folder")
        self.launcher = os.path.join(self.install, "pelluvia-launcher")
        self.program_data = os.path.join(root, "program data")
        self.data_root = os.path.join(self.program_data, "PelluviaERP")
        self.db_data = os.path.join(self.data_root, "data", "mysql")
        self.my_ini = os.path.join(self.data_root, "my.ini")
        self.logs = os.path.join(self.data_root, "logs")
        self.launcher_log = os.path.join(self.logs, "launcher.log")
        self.mysqld_log = os.path.join(self.logs, "mysqld.log")
        self.php_log = os.path.join(self.logs, "php.log")
        self.error_log = os.path.join(self.logs, "apache-error.log")
        self.access_log = os.path.join(self.logs, "apache-access.log")
        self.httpd_conf = os.path.join(self.data_root, "httpd.conf")
        self.fake_bin = os.path.join(root, "fake bin")
        self.browser_record = os.path.join(root, "xdg-open.record")
        self.mysql = os.path.join(self.install, "runtime", "mysql", "bin", "mysql")


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_from(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8")


# Every launcher started, so that a failure can show their consoles and kill what is left.
started_runs = []


class LauncherRun:
    """One run of the launcher with standard output and standard error on one pipe; `command`, when
    given, is what starts it (a shell that becomes the launcher, keeping its process id)."""

    def __init__(self, paths, env, command=None):
        started_runs.append(self)
        self.paths = paths
        self.log_offset = file_size(paths.launcher_log)
        self.mysqld_log_offset = file_size(paths.mysqld_log)
        self.started = time.monotonic()
        self.process = subprocess.Popen(command or [paths.launcher], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self._output = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return
            with self._lock:
                self._output += chunk

    @property
    def pid(self):
        return self.process.pid

    def console(self):
        with self._lock:
            return bytes(self._output).decode("utf-8")

    def wait_for_console(self, text, limit):
        deadline = time.monotonic() + limit
        while text not in self.console():
            if self.process.poll() is not None:
                self._reader.join(5)
                raise CheckFailed(f"the launcher ended with status {self.process.returncode} before printing "
                                  f"{text!r}; its console:\n{self.console()}")
            if time.monotonic() > deadline:
                raise CheckFailed(f"the launcher did not print {text!r} within {limit} s; its console:\n"
                                  f"{self.console()}")
            time.sleep(0.05)

    def stop_signals_armed(self):
        """True once SIGHUP, SIGINT and SIGTERM are caught, or blocked for a thread that receives them.

        The main thread's mask alone proves nothing: posix_spawn blocks every signal of the
        calling thread for a moment, and the launcher starts xdg-open right before it takes the
        signals over. The receiving thread is started after the mask is set, so a second thread
        beside a blocking main thread means the signals are taken over."""
        caught = int(status_field(self.pid, "SigCgt") or "0", 16)
        blocked = int(status_field(self.pid, "SigBlk") or "0", 16)
        threads = int(status_field(self.pid, "Threads") or "1")
        return (caught & STOP_SIGNAL_BITS == STOP_SIGNAL_BITS
                or (blocked & STOP_SIGNAL_BITS == STOP_SIGNAL_BITS and threads >= 2))

    def wait_until_started(self):
        """Waits for the last line of a start, then for the stop signals to be taken over."""
        self.wait_for_console(FALLBACK_LINE, START_LIMIT_SECONDS)
        deadline = time.monotonic() + 10
        while not self.stop_signals_armed():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise CheckFailed("the launcher did not take over SIGINT, SIGTERM and SIGHUP after its start")
            time.sleep(0.01)
        return time.monotonic() - self.started

    def wait_for_end(self, limit):
        """The launcher's exit status, or None when it still runs after `limit` seconds."""
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(10)
        return status

    def log(self):
        """The entries of this run, without those of the automatic backup and its test restore, which run
        beside the start and the stop on a thread of their own (their own tests look at them)."""
        entries = log_entries(read_from(self.paths.launcher_log, self.log_offset))
        return [entry for entry in entries if not BACKUP_ENTRY.match(entry)]

    def mysqld_log(self):
        return read_from(self.paths.mysqld_log, self.mysqld_log_offset)

    def kill(self):
        """Kills the launcher's process group if it still runs (clean-up after a failure)."""
        if self.process.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        self._reader.join(5)


# --- the application and the database --------------------------------------------------------

def request(method, url, body=None):
    """(status, headers, text) of one request, redirects not followed."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        headers = {}
        if body is not None:
            body = urllib.parse.urlencode(body).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, parts.path or "/", body=body, headers=headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode("utf-8")
    finally:
        connection.close()


def sql(paths, statement):
    """Runs a statement through the runtime's client adapter; gives its tab-separated output."""
    result = subprocess.run([paths.mysql, "-h127.0.0.1", f"-P{DB_PORT}", "-uroot", "--default-character-set=utf8mb4",
                             "-N", "-B", "-e", statement], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise CheckFailed(f"the client adapter failed on {statement!r}: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode("utf-8").strip()


def browser_record(paths, count):
    """The first `count` records of the stand-in xdg-open, waiting a little for the last one."""
    deadline = time.monotonic() + 10
    while True:
        try:
            with open(paths.browser_record, encoding="utf-8") as f:
                records = f.read().splitlines()
        except FileNotFoundError:
            records = []
        if len(records) >= count or time.monotonic() > deadline:
            return records
        time.sleep(0.05)


# --- the checks ------------------------------------------------------------------------------

def check_console(run, first_run):
    console = run.console()
    match = LAN_LINE.search(console)
    lan_ip = match.group(1) if match else ""
    check_equal(console, expected_console(first_run, lan_ip),
                "the console shows " + ("the first-run line, " if first_run else "")
                + "the two start lines, the banner, " + ("the setup-page line " if first_run else "")
                + "and the fallback line, in order and nothing else")
    if lan_ip:
        check(not lan_ip.startswith("127.") and local_address(lan_ip),
              f"the banner's network address {lan_ip} belongs to this computer and is not a loopback address")
    else:
        check(not non_loopback_ipv4_addresses(),
              "the banner has no network address, and this computer has no IPv4 address but loopback")


def check_start_log(run, first_run):
    entries = run.log()
    check_equal([entry.split("\n", 1)[0] for entry in entries], expected_log(run.paths, first_run),
                "launcher.log holds the entries of a " + ("first run" if first_run else "later start") + ", in order")
    return entries


def check_servers(run):
    """Checks who listens on the two ports; gives the pids of the two servers."""
    db = listeners(DB_PORT)
    check(len(db) == 1 and db[0][0] == "127.0.0.1", f"exactly one socket listens on port {DB_PORT}, on 127.0.0.1",
          f"listeners: {db}")
    mysqld_pid = db[0][1]
    check(command_name(mysqld_pid) == "mariadbd" and parent_of(mysqld_pid) == run.pid,
          f"it is held by mariadbd (pid {mysqld_pid}), the launcher's own child")
    check_equal(listening_of(mysqld_pid), [f"127.0.0.1:{DB_PORT}"],
                "the database server listens on nothing else (no other port, no Unix socket)")

    check_descriptors(run, mysqld_pid, "the database server", run.paths.mysqld_log)

    httpd_pid = check_apache(run)
    check_descriptors(run, httpd_pid, "the web server", run.paths.error_log)
    return [mysqld_pid, httpd_pid]


def check_apache(run):
    """Apache's parent, the launcher's own child, and its children hold the one socket on port
    8080, on 0.0.0.0; gives the parent's pid."""
    web = listeners(WEB_PORT)
    check(web and all(address == "0.0.0.0" for address, _ in web), f"the sockets on port {WEB_PORT} are on 0.0.0.0",
          f"listeners: {web}")
    parents = [pid for _, pid in web if parent_of(pid) == run.pid]
    check(len(parents) == 1 and command_name(parents[0]) == "apache2",
          f"one of their holders is Apache (pid {parents[0] if parents else '?'}), the launcher's own child",
          f"listeners: {web}")
    httpd_pid = parents[0]
    check(all(pid == httpd_pid or parent_of(pid) == httpd_pid for _, pid in web),
          "every other holder is a child process of that Apache", f"listeners: {web}")
    check_equal(len({inode for inode, address in listening_sockets().items() if address == f"0.0.0.0:{WEB_PORT}"}),
                1, f"one socket listens on port {WEB_PORT}")
    return httpd_pid


def check_descriptors(run, pid, name, output_log):
    """A server gets /dev/null as input, its own log as output, and nothing else of the launcher's."""
    targets = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    check_equal([targets.get(fd) for fd in (0, 1, 2)], ["/dev/null", output_log, output_log],
                f"{name} reads /dev/null and writes its output to {os.path.basename(output_log)}")
    console_pipe = f"pipe:[{os.fstat(run.process.stdout.fileno()).st_ino}]"
    launchers = {run.paths.launcher_log, run.paths.mysqld_log, run.paths.php_log, console_pipe,
                 "anon_inode:[pidfd]"}
    inherited = sorted(f"{fd} -> {target}" for fd, target in targets.items() if fd > 2 and target in launchers)
    check(not inherited, f"{name} holds none of the launcher's logs, process handles or its console",
          f"inherited: {inherited}")


def check_stop(run, how, server_pids, first_run, start_log=None):
    sent = time.monotonic()
    os.kill(run.pid, how)
    status = run.wait_for_end(STOP_LIMIT_SECONDS)
    took = time.monotonic() - sent
    if status is None:
        raise CheckFailed(f"the launcher did not end within {STOP_LIMIT_SECONDS} s of {how.name}")
    check(status == 0, f"{how.name}: the launcher ends with status 0 after {took:.2f} s", f"status {status}")
    check(took >= 1.0, "the stop took at least the one-second pause after the administration tool")
    match = LAN_LINE.search(run.console())
    check_equal(run.console(), expected_console(first_run, match.group(1) if match else "") + STOP_LINES,
                "the console got an empty line and \"Shutting down Pelluvia Server...\" at its end, nothing else")
    check_equal([entry.split("\n", 1)[0] for entry in run.log()],
                (start_log or expected_log(run.paths, first_run)) + ["Shutting down..."],
                "launcher.log got \"Shutting down...\" as its last entry")
    left = [pid for pid in server_pids if running(pid)]
    check(not left, f"neither server is left running (pids {server_pids})", f"still running: {left}")
    leftovers = processes_under(run.paths.root)
    check(not leftovers, "no process names the temporary folders (pgrep -f)", f"pids: {leftovers}")
    check(not answers(DB_PORT) and not answers(WEB_PORT), f"ports {DB_PORT} and {WEB_PORT} are closed")
    mysqld_log = run.mysqld_log()
    check("Normal shutdown" in mysqld_log and "mariadbd: Shutdown complete" in mysqld_log,
          "mysqld.log shows the database server's orderly shutdown (\"Normal shutdown\", \"Shutdown complete\")",
          "mysqld.log of this run:\n" + mysqld_log[-3000:])


def check_clean_start(run):
    """The database server found its data shut down in order: no recovery at this start."""
    mysqld_log = run.mysqld_log()
    start = mysqld_log.split("ready for connections", 1)[0]
    # A start over the servers a killed launcher left first holds their orderly shutdown, whose
    # lines are no recovery: only what follows it counts.
    start = start.rsplit("Shutdown complete", 1)[-1]
    signs = [sign for sign in ("crash recovery", "starting recovery", "Removed temporary tablespace")
             if sign in start]
    check(not signs, "the database server started without any recovery of the last stop",
          f"found {signs} in:\n{start[-3000:]}")


def first_run(paths, env):
    print("# first run", flush=True)
    run = LauncherRun(paths, env)
    took = run.wait_until_started()
    print(f"# started in {took:.2f} s", flush=True)
    check_console(run, first_run=True)
    check_equal(browser_record(paths, 1), [f"[{SETUP_URL}]"],
                "xdg-open was started once, with the setup URL as its one argument")
    entries = check_start_log(run, first_run=True)
    install_output = entries[3].split("\n", 1)[1] if "\n" in entries[3] else ""
    check(paths.db_data in install_output,
          "the entry \"mysql_install_db output:\" holds the tool's output, which names the data folder")
    check(os.path.isdir(os.path.join(paths.db_data, "mysql")), "the data folder holds the system folder \"mysql\"")
    with open(paths.my_ini, "rb") as f:
        check_equal(f.read().decode("utf-8"),
                    f"[mysqld]\nbasedir={paths.install}/runtime/mysql\ndatadir={paths.db_data}\nport=33069\n"
                    f"bind-address=127.0.0.1\nsecure_file_priv={paths.data_root}/data/files\n",
                    "my.ini holds exactly its six lines")
    servers = check_servers(run)

    check_equal(sql(paths, "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA "
                           "WHERE SCHEMA_NAME = 'quorlane_erp'"), "utf8mb4",
                "the database quorlane_erp exists, with the character set utf8mb4")

    status, _, page = request("GET", SETUP_URL)
    check(status == 200 and "Setup complete" in page and "have been created" in page,
          f"GET {SETUP_URL} answers 200 and creates the tables", f"status {status}:\n{page}")
    status, _, page = request("GET", APP_URL)
    check(status == 200 and 'Connected to the database "quorlane_erp" on 127.0.0.1 port 33069' in page,
          f"GET {APP_URL} answers 200 from the database", f"status {status}:\n{page}")
    check("No notices yet." in page, "the start page lists no notice yet")

    notice = f"real run {os.getpid()}-{int(time.time())} \U0001F989 caf\u00e9"
    status, headers, _ = request("POST", APP_URL, {"body": notice})
    check(status == 303 and headers.get("Location") == "/", "a notice posted to the start page answers 303 to \"/\"",
          f"status {status}, headers {headers}")
    status, _, page = request("GET", APP_URL)
    check(status == 200 and notice in page, "the start page shows the notice")
    check_equal(sql(paths, "SELECT body FROM quorlane_erp.notices"), notice,
                "the database holds the notice as written (four-byte characters included)")

    check_stop(run, signal.SIGINT, servers, first_run=True)
    return notice


def later_run(paths, env, how, number, notice):
    print(f"# run {number}: a restart, stopped with {how.name}", flush=True)
    run = LauncherRun(paths, env)
    took = run.wait_until_started()
    print(f"# started in {took:.2f} s", flush=True)
    check_console(run, first_run=False)
    check_equal(browser_record(paths, number)[number - 1:], [f"[{APP_URL}]"],
                "xdg-open was started once more, with the start URL")
    check_start_log(run, first_run=False)
    check_clean_start(run)
    servers = check_servers(run)
    status, _, page = request("GET", APP_URL)
    check(status == 200 and notice in page, "the start page still shows the notice written in the first run",
          f"status {status}:\n{page}")
    check_equal(sql(paths, "SELECT COUNT(*) FROM quorlane_erp.notices"), "1", "the database holds that one notice")
    check_stop(run, how, servers, first_run=False)


def run_after_kill(paths, env, number, notice):
    """A launcher ended with kill -9 (Task Manager's "End task") leaves both servers running; the next
    start must stop them, the database server in order, and run as the only database server."""
    print(f"# run {number}: killed with SIGKILL, then run {number + 1} starts over what it left", flush=True)
    killed = LauncherRun(paths, env)
    killed.wait_until_started()
    left = check_servers(killed)
    row = f"written before kill -9, run {number}"
    status, _, _ = request("POST", APP_URL, {"body": row})
    check(status == 303, "a notice is written before the kill")
    os.kill(killed.pid, signal.SIGKILL)
    killed.wait_for_end(STOP_LIMIT_SECONDS)
    check(all(running(pid) for pid in left), f"after kill -9 both servers are left running (pids {left})")

    run = LauncherRun(paths, env)
    took = run.wait_until_started()
    print(f"# started in {took:.2f} s", flush=True)
    check(not any(running(pid) for pid in left), f"the servers the killed launcher left are gone (pids {left})")
    check_console(run, first_run=False)
    start_log = expected_log(paths, first_run=False)
    start_log[2:2] = [f"A database server of this installation is still running (pid {left[0]}), left by an "
                      "earlier start; stopping it.",
                      f"A web server of this installation is still running (pid {left[1]}), left by an earlier "
                      "start; ending it."]
    check_equal([entry.split("\n", 1)[0] for entry in run.log()], start_log,
                "launcher.log names both leftovers with their pids, then holds the entries of a later start")
    mysqld_log = run.mysqld_log()
    check("Normal shutdown" in mysqld_log.split("ready for connections", 1)[0],
          "the leftover database server shut down in order", mysqld_log[-3000:])
    check_clean_start(run)
    servers = check_servers(run)
    check_equal(sql(paths, "SELECT body FROM quorlane_erp.notices ORDER BY id"), notice + "\n" + row,
                "the database holds the notice of the first run and the one written before the kill")
    check_stop(run, signal.SIGINT, servers, first_run=False, start_log=start_log)


def write_browser_stand_in(paths):
    """An xdg-open that appends one line, its arguments each in brackets, to the record file."""
    os.makedirs(paths.fake_bin)
    script = os.path.join(paths.fake_bin, "xdg-open")
    record = paths.browser_record.replace("'", "'\\''")
    with open(script, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n"
                f"line=''\nfor arg do line=\"$line[$arg]\"; done\nprintf '%s\\n' \"$line\" >> '{record}'\n")
    os.chmod(script, 0o755)


def preconditions(launcher):
    check(os.access(launcher, os.X_OK), f"the launcher is built ({launcher})")
    missing = [program for program in DEBIAN_PROGRAMS if not os.access(program, os.X_OK)]
    check(not missing, "Debian's MariaDB and PHP are installed", f"missing {missing}: run scripts/setup")
    busy = [port for port in (DB_PORT, WEB_PORT) if answers(port)]
    check(not busy, f"ports {DB_PORT} and {WEB_PORT} are free", f"in use: {busy}")


def show_logs(paths):
    for run in started_runs:
        print(f"---- console of launcher pid {run.pid}:\n{run.console()}")
    for path in (paths.launcher_log, paths.mysqld_log, paths.php_log, paths.error_log):
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                print(f"---- last lines of {path}:\n" + "".join(f.readlines()[-25:]))


def main_over_staged_install(doc, prefix, body, with_apache=True):
    """The frame of a real test: stages an install folder under a new temporary folder, with a
    ProgramData and a stand-in xdg-open there and no display, runs body(paths, env), reports,
    kills every process left and removes the folder (kept with --keep). Exits with the outcome.
    Without Apache the runtime holds PHP alone, and the launcher runs PHP's built-in server."""
    args = [arg for arg in sys.argv[1:] if arg != "--keep"]
    keep = "--keep" in sys.argv[1:]
    if len(args) != 1:
        sys.exit(doc)
    launcher = os.path.join(os.path.abspath(args[0]), "bin", "pelluvia-launcher")

    root = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
    # Run as root, Apache's children run as www-data, which must reach the install folder.
    os.chmod(root, 0o755)
    paths = Paths(root)
    passed = False
    try:
        preconditions(launcher)
        subprocess.run([os.path.join(REPO, "scripts", "stage"), os.path.dirname(os.path.dirname(launcher)),
                        paths.install], check=True, stdout=subprocess.DEVNULL)
        if not with_apache:
            shutil.rmtree(os.path.join(paths.install, "runtime", "apache"))
        ok(f"staged the install folder {paths.install!r}")
        write_browser_stand_in(paths)
        env = dict(os.environ, ProgramData=paths.program_data,
                   PATH=paths.fake_bin + os.pathsep + os.environ.get("PATH", ""))
        # A headless server: without a display the launcher falls back to the browser.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        body(paths, env)
        passed = True
        print("all checks passed")
    except CheckFailed as failure:
        print(f"FAIL - {failure}", flush=True)
        show_logs(paths)
    except Exception:
        print("FAIL - the test itself broke:\n" + traceback.format_exc(), flush=True)
        show_logs(paths)
    finally:
        for run in started_runs:
            run.kill()
        for pid in processes_under(root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    sys.exit(0 if passed else 1)


def all_runs(paths, env):
    system_data = "/var/lib/PelluviaERP"
    system_data_existed = os.path.exists(system_data)
    notice = first_run(paths, env)
    later_run(paths, env, signal.SIGTERM, 2, notice)
    later_run(paths, env, signal.SIGHUP, 3, notice)
    run_after_kill(paths, env, 4, notice)
    check(system_data_existed or not os.path.exists(system_data), f"{system_data} was not created")


def main():
    main_over_staged_install(__doc__, "pelluvia-real-", all_runs)


if __name__ == "__main__":
    main()
