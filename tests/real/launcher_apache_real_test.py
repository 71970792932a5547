#!/usr/bin/env python3
"""Apache with PHP as its module, the web server of the real runtime on Linux (Debian's
apache2-bin and libapache2-mod-php8.2 behind the runtime adapter), serving the sample application
and a few pages of the test's own.

usage: launcher_apache_real_test.py <build-dir> [--keep]

Stages an install folder as launcher_real_test.py does and adds to its app/ folder: a page that
sleeps 5 s, a page that shows PHP's settings and the database variables as the application sees
them, an upload page, a folder whose .htaccess says "Require all denied", a folder with a rewrite
rule, dot-files (.env, .user.ini, .git/config) and a .well-known file. Then:

  1. a first run: the application gets the four database variables through getenv() and
     $_SERVER; the opcode cache is on and PHP's limits are the web's; while the slow page runs,
     the start page answers at once; the protected folder, every dot-file and a folder listing
     answer 403, a folder is never listed, .well-known 200; the rewrite rule works; an upload of 20 MB arrives whole; the
     answers name no version; stopped with SIGINT, nothing of the web server is left;
  2. a later run stopped with SIGTERM, the same;
  3. a runtime whose PHP module cannot be loaded: the start ends with status 1 and Apache's own
     words, and nothing is left running.

Run in a network namespace of its own (see CMakeLists.txt).
"""

import hashlib
import http.client
import json
import os
import signal
import threading
import time
import uuid

import launcher_real_test as real
from launcher_real_test import check, check_equal

UPLOAD_BYTES = 20 * 1024 * 1024

FIXTURES = {
    "slow.php": "<?php sleep(5); echo 'slow page done';\n",
    "settings.php": """<?php
header('Content-Type: application/json');
$names = ['QUORLANE_DB_HOST', 'QUORLANE_DB_NAME', 'QUORLANE_DB_USER', 'QUORLANE_DB_PASS'];
$getenv = []; $server = [];
foreach ($names as $name) {
    $getenv[$name] = getenv($name);
    $server[$name] = array_key_exists($name, $_SERVER) ? $_SERVER[$name] : false;
}
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
echo json_encode([
    'getenv' => $getenv,
    'server' => $server,
    'opcache' => is_array($status) && $status['opcache_enabled'],
    'memory_limit' => ini_get('memory_limit'),
    'upload_max_filesize' => ini_get('upload_max_filesize'),
    'post_max_size' => ini_get('post_max_size'),
    'display_errors' => ini_get('display_errors'),
    'path' => isset($_GET['path']) ? $_GET['path'] : null,
]);
""",
    "upload.php": """<?php
header('Content-Type: application/json');
$file = isset($_FILES['file']) ? $_FILES['file'] : null;
echo json_encode($file && $file['error'] === UPLOAD_ERR_OK
    ? ['size' => filesize($file['tmp_name']), 'md5' => md5_file($file['tmp_name'])]
    : ['error' => $file ? $file['error'] : 'no file']);
""",
    "private-uploads/.htaccess": "Require all denied\n",
    "private-uploads/grades.csv": "pupil,grade\nAda,A\n",
    "rewritten/.htaccess": "RewriteEngine On\nRewriteRule ^(.*)$ /settings.php?path=$1 [L,QSA]\n",
    "no-index/notes.txt": "a folder without an index page\n",
    ".env": "DB_PASSWORD=not-for-visitors\n",
    ".user.ini": "memory_limit=-1\n",
    ".git/config": "[core]\n",
    ".well-known/security.txt": "Contact: mailto:it@school.example\n",
}

FORBIDDEN = ["/private-uploads/grades.csv", "/private-uploads/", "/.env", "/.user.ini", "/.htaccess",
             "/private-uploads/.htaccess", "/.git/config", "/.git/", "/%2eenv"]


def add_fixtures(paths):
    app = os.path.join(paths.install, "app")
    for name, text in FIXTURES.items():
        path = os.path.join(app, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def get(path):
    connection = http.client.HTTPConnection("127.0.0.1", real.WEB_PORT, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def check_application_settings():
    status, _, body = get("/settings.php")
    check(status == 200, "the settings page answers 200", f"status {status}: {body[:500]!r}")
    settings = json.loads(body)
    expected = {"QUORLANE_DB_HOST": "127.0.0.1:33069", "QUORLANE_DB_NAME": "quorlane_erp",
                "QUORLANE_DB_USER": "root", "QUORLANE_DB_PASS": ""}
    check_equal(settings["getenv"], expected, "getenv() gives the application the four database variables")
    check_equal(settings["server"], expected, "$_SERVER holds the same four")
    check(settings["opcache"] is True, "PHP's opcode cache is on")
    check_equal([settings["memory_limit"], settings["upload_max_filesize"], settings["post_max_size"]],
                ["256M", "64M", "64M"], "PHP's memory limit is 256M, uploads and posts up to 64M")
    check(settings["display_errors"] in ("", "0", "Off"), "PHP shows no errors on a page",
          f"display_errors={settings['display_errors']!r}")


def check_no_stall():
    """While the slow page runs, the start page answers: one slow request holds up no other."""
    slow = {}

    def ask_slow():
        started = time.monotonic()
        slow["status"], _, slow["body"] = get("/slow.php")
        slow["took"] = time.monotonic() - started

    thread = threading.Thread(target=ask_slow)
    thread.start()
    time.sleep(0.5)
    started = time.monotonic()
    status, _, _ = get("/")
    took = time.monotonic() - started
    slow_still_running = thread.is_alive()
    thread.join()
    print(f"# the start page took {took:.3f} s while the slow page ran", flush=True)
    check(status == 200 and slow_still_running and took < 2.0,
          "while the slow page runs, the start page answers 200 well before it ends",
          f"status {status}, took {took:.3f} s, slow page still running: {slow_still_running}")
    check(slow.get("status") == 200 and slow.get("body") == b"slow page done" and slow["took"] >= 5.0,
          "the slow page itself answers after its 5 s", f"{slow}")


def check_refusals():
    for path in FORBIDDEN:
        status, _, body = get(path)
        check(status == 403, f"GET {path} answers 403", f"status {status}: {body[:300]!r}")
        check(b"not-for-visitors" not in body and b"Ada,A" not in body, f"... and shows nothing of what it protects")
    status, _, body = get("/no-index/")
    check(status in (403, 404) and b"notes.txt" not in body, "a folder without an index page is not listed",
          f"status {status}: {body[:300]!r}")
    status, _, body = get("/.well-known/security.txt")
    check(status == 200 and body.startswith(b"Contact:"), "GET /.well-known/security.txt answers 200",
          f"status {status}: {body[:300]!r}")
    status, _, body = get("/rewritten/some/pretty/address")
    check(status == 200 and json.loads(body)["path"] == "some/pretty/address",
          "a folder's rewrite rule hands a pretty address to its script", f"status {status}: {body[:300]!r}")
    status, headers, _ = get("/")
    check(headers.get("Server") == "Apache" and "X-Powered-By" not in headers,
          "the answers name the server without a version, and no PHP", f"headers: {headers}")
    connection = http.client.HTTPConnection("127.0.0.1", real.WEB_PORT, timeout=30)
    connection.request("TRACE", "/")
    status = connection.getresponse().status
    connection.close()
    check(status == 405, "TRACE is refused (405)", f"status {status}")


def check_upload():
    content = os.urandom(UPLOAD_BYTES)
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    connection = http.client.HTTPConnection("127.0.0.1", real.WEB_PORT, timeout=120)
    connection.request("POST", "/upload.php", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    response = connection.getresponse()
    answer = response.read()
    connection.close()
    check(response.status == 200, "an upload of 20 MB answers 200", f"status {response.status}: {answer[:300]!r}")
    check_equal(json.loads(answer), {"size": UPLOAD_BYTES, "md5": hashlib.md5(content).hexdigest()},
                "the uploaded file arrived whole")


def run_and_stop(paths, env, how, first_run):
    print(f"# a {'first' if first_run else 'later'} run, stopped with {how.name}", flush=True)
    run = real.LauncherRun(paths, env)
    took = run.wait_until_started()
    print(f"# started in {took:.2f} s", flush=True)
    servers = real.check_servers(run)
    status, _, page = real.request("GET", real.SETUP_URL)
    check(status == 200, "the setup page answers 200", f"status {status}:\n{page}")
    status, _, page = real.request("GET", real.APP_URL)
    check(status == 200 and "Connected to the database" in page, "the start page answers 200 from the database",
          f"status {status}:\n{page}")
    check_application_settings()
    check_no_stall()
    check_refusals()
    check_upload()
    real.check_stop(run, how, servers, first_run=first_run)


def refused_module(paths, env):
    print("# a runtime whose PHP module cannot be loaded", flush=True)
    module = os.path.join(paths.install, "runtime", "php", "libphp.so")
    os.rename(module, module + ".away")
    os.symlink("/nonexistent/libphp.so", module)
    run = real.LauncherRun(paths, env)
    status = run.wait_for_end(real.START_LIMIT_SECONDS)
    console = run.console()
    check(status == 1, "the start ends with status 1", f"status {status}:\n{console}")
    check("ERROR: The web server could not start: Apache refused its configuration.\n" in console and
          f"Cannot load {module} into server" in console and paths.error_log in console,
          "the console says that Apache refused its configuration, with Apache's words and its log",
          console)
    with open(paths.error_log, encoding="utf-8", errors="replace") as f:
        check(f"Cannot load {module} into server" in f.read(), "Apache's words are in its error log too")
    check(not real.answers(real.WEB_PORT), "nothing answers on port 8080")
    os.remove(module)
    os.rename(module + ".away", module)


def all_runs(paths, env):
    add_fixtures(paths)
    run_and_stop(paths, env, signal.SIGINT, first_run=True)
    run_and_stop(paths, env, signal.SIGTERM, first_run=False)
    refused_module(paths, env)


def main():
    real.main_over_staged_install(__doc__, "pelluvia-apache-", all_runs)


if __name__ == "__main__":
    main()
