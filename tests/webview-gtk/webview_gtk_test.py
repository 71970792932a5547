#!/usr/bin/env python3
"""The web-view host on Linux, seen from outside: the probe program (probe.cpp) makes real
WebKitGTK windows on an X server of the test's own, and the tests read them with xdotool and see
what their pages asked of a local HTTP server.

usage: webview_gtk_test.py <probe> [unittest arguments, e.g. a test class name]
"""

import os
import re
import subprocess
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdisplay import RecordingServer, XServer, scratch_dir  # noqa: E402

PROBE = None
TIME_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class Probe:
    """One run of the probe in the background. Its standard output is read line by line as it
    comes (wait_for_line), and all of it is there once it has ended."""

    def __init__(self, args, env):
        self.process = subprocess.Popen([PROBE, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.output = None
        self.errors = None
        self.lines = []
        self.lines_changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_output, daemon=True)
        self.reader.start()

    def _read_output(self):
        for line in self.process.stdout:
            with self.lines_changed:
                self.lines.append(line)
                self.lines_changed.notify_all()

    def wait_for_line(self, line, limit=60):
        """True once the probe printed `line` (given without its line feed), waiting up to `limit` seconds."""
        deadline = time.monotonic() + limit
        with self.lines_changed:
            while line + "\n" not in self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lines_changed.wait(left)
            return True

    def _finish(self):
        self.errors = self.process.stderr.read()
        self.reader.join()
        self.process.wait()
        self.output = "".join(self.lines)

    def wait(self, limit=60):
        """The exit status, or None when the probe still runs after `limit` seconds (it is then killed)."""
        try:
            self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self._finish()
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        if self.output is None:
            self._finish()


class HostTest(unittest.TestCase):
    SCREEN = (1920, 1080)

    def setUp(self):
        self.x = XServer(*self.SCREEN)
        self.addCleanup(self.x.stop)
        self.probes = []

    def start(self, *args):
        probe = Probe(list(args), self.x.env())
        self.probes.append(probe)
        self.addCleanup(probe.kill)
        return probe

    def open_window(self, *args, title="Probe Window"):
        probe = self.start("window", "--title", title, *args)
        window = self.x.find_window(title)
        if window is None:
            status = probe.process.poll()
            probe.kill()
            self.fail(f"no window titled {title!r}; probe status {status}, output {probe.output!r}, "
                      f"errors {probe.errors!r}")
        return probe, window


class WindowTest(HostTest):
    def test_title_outer_size_and_centring(self):
        # (size asked for, outer rectangle expected on the 1920x1080 screen): centred, rounded
        # down; a window larger than the screen (no panels here: the work area is the screen)
        # takes the screen's size and starts at its corner.
        cases = [("1280x800", (320, 140, 1280, 800)), ("1001x701", (459, 189, 1001, 701)),
                 ("2000x1200", (0, 0, 1920, 1080)), ("1500x1200", (210, 0, 1500, 1080))]
        for size, rectangle in cases:
            with self.subTest(size=size):
                title = f"Probe \u2014 {size}"
                probe, window = self.open_window("--size", size, title=title)
                self.assertEqual(self.x.geometry(window), rectangle)
                probe.kill()

    def test_developer_mode_decides_the_context_menu(self):
        for developer, menu_expected in ((False, False), (True, True)):
            with self.subTest(developer=developer):
                server = RecordingServer({"/": "<h1>Right-click me</h1>"})
                self.addCleanup(server.stop)
                args = ["--url", server.url("/")] + (["--developer"] if developer else [])
                probe, window = self.open_window(*args)
                self.assertTrue(server.wait_for("/"))
                time.sleep(1)
                before = self.x.visible_windows()
                self.x.click(window, 400, 400, button=3)
                time.sleep(1.5)
                new = self.x.visible_windows() - before
                self.assertEqual(bool(new), menu_expected, f"new windows after a right-click: {new}")
                probe.kill()

    def test_close_box_ends_the_loop(self):
        probe, window = self.open_window()
        time.sleep(1)
        self.x.click_close_box(window)
        self.assertEqual(probe.wait(30), 0, "the probe did not end after the close box")
        self.assertEqual(probe.output, "created=yes\nrun=returned\n")
        self.assertIsNone(self.x.find_window("Probe Window", limit=0.5), "the window is still there")

    def test_destroy_before_the_loop_makes_run_return_at_once(self):
        probe = self.start("window", "--destroy-before-run")
        self.assertEqual(probe.wait(30), 0)
        self.assertEqual(probe.output, "created=yes\nrun=returned\n")


class SmallScreenTest(HostTest):
    """A school laptop's 1366 x 768 screen: the launcher's 1280 x 800 window fits it."""

    SCREEN = (1366, 768)

    def test_whole_window_is_on_the_screen_and_its_close_box_works(self):
        probe, window = self.open_window("--size", "1280x800")
        x, y, width, height = self.x.geometry(window)
        self.assertEqual((x, y, width, height), (43, 0, 1280, 768))
        self.assertTrue(x >= 0 and y >= 0 and x + width <= 1366 and y + height <= 768,
                        f"the window ({x}, {y}) {width}x{height} reaches beyond the screen")
        time.sleep(1)
        self.x.click_close_box(window)
        self.assertEqual(probe.wait(30), 0, "the close box on the title bar did not close the window")
        self.assertEqual(probe.output, "created=yes\nrun=returned\n")


BRIDGE_PAGE = """<!doctype html>
<html><head><script>
// Runs before anything else of the page: window.external must already be there.
window._rpc = {};
window._rpc[7] = {resolve: v => fetch("/resolved?id=7&value=" + String(v))};
window._rpc[9007199254740991] = {resolve: v => fetch("/resolved?id=max&value=" + String(v))};
window.external.invoke('{"id":7,"method":"anything","params":[1,"two"]}');
window.external.invoke('{"id":9007199254740991,"method":"m","params":[]}');
window.external.invoke('{"id":8,"method":"m"}');
window.external.invoke("not json");
window.webkit.messageHandlers.external.postMessage(42);
document.cookie = "kept=yes; max-age=3600; path=/";
localStorage.setItem("kept", "yes");
fetch("/script-ran");
</script></head><body><h1>Bridge</h1></body></html>
"""


class BridgeTest(HostTest):
    def test_calls_are_answered_in_the_page_and_bad_ones_reported(self):
        data = os.path.join(scratch_dir("pelluvia-webview-"), "user data")
        server = RecordingServer({"/bridge": BRIDGE_PAGE})
        self.addCleanup(server.stop)
        probe, window = self.open_window("--url", server.url("/bridge"), "--user-data-dir", data)
        self.assertTrue(server.wait_for("/script-ran"), f"the page's script did not run: {server.requests}")
        self.assertTrue(server.wait_for("/resolved?id=7&value=null"), f"requests: {server.requests}")
        self.assertTrue(server.wait_for("/resolved?id=max&value=null"), f"requests: {server.requests}")
        time.sleep(1)  # lets the cookie reach its store
        self.x.click_close_box(window)
        self.assertEqual(probe.wait(30), 0)

        lines = probe.errors.splitlines()
        messages = [re.sub("^" + TIME_PREFIX, "", line) for line in lines]
        self.assertTrue(all(re.match(TIME_PREFIX, line) for line in lines), probe.errors)
        self.assertEqual(messages[:1], ['invalid RPC message: the call has no list "params"'])
        self.assertEqual(len(messages), 3, probe.errors)
        self.assertTrue(messages[1].startswith("invalid RPC message: [json.exception.parse_error.101]"),
                        messages[1])
        self.assertEqual(messages[2], "invalid RPC message: the web message is not a text")
        self.assertTrue(os.path.getsize(os.path.join(data, "cookies.sqlite")) > 0,
                        "no cookie store in the user-data folder")
        self.assertTrue(os.path.isdir(os.path.join(data, "localstorage")), os.listdir(data))


def free_port():
    """A port of 127.0.0.1 where nothing listens (the system's pick, let go again)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UnreachableTest(HostTest):
    """The application's server does not answer yet: the window shows our page in place of the
    engine's error page, loads the application again by itself, and F5 and Ctrl+R reload."""

    OUR_PAGE = "Pelluvia Server cannot be reached"
    APP_PAGE = "<!doctype html><title>Application</title><p>The application</p>"

    def test_our_page_until_the_server_answers_then_the_application(self):
        port = free_port()
        probe, window = self.open_window("--url", f"http://127.0.0.1:{port}/", "--report-titles")
        self.assertTrue(probe.wait_for_line("page-title=" + self.OUR_PAGE, limit=30),
                        f"our page did not show; output {probe.lines}")

        server = RecordingServer({"/": self.APP_PAGE}, port=port)
        self.addCleanup(server.stop)
        # The next attempt comes at most one retry interval (5 s) after our page came.
        self.assertTrue(server.wait_for("/", limit=10), "the window did not load the application again")
        self.assertTrue(probe.wait_for_line("page-title=Application", limit=10), f"output {probe.lines}")
        self.x.click_close_box(window)
        self.assertEqual(probe.wait(30), 0)

    def test_reload_keys_load_the_page_again(self):
        for key in ("F5", "ctrl+r"):
            with self.subTest(key=key):
                server = RecordingServer({"/": self.APP_PAGE})
                self.addCleanup(server.stop)
                probe, window = self.open_window("--url", server.url("/"), "--report-titles")
                self.assertTrue(probe.wait_for_line("page-title=Application", limit=30), f"output {probe.lines}")
                self.assertEqual(server.requests, ["/"])
                self.x.press_key(window, key)
                deadline = time.monotonic() + 10
                while len(server.requests) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(server.requests, ["/", "/"], f"{key} did not load the page again")
                probe.kill()

    def test_reload_key_on_our_page_loads_the_application(self):
        # While our page shows, F5 asks for the application at once, not for our page. The
        # window's own attempt comes 5 s after our page did; the request must come well before.
        port = free_port()
        probe, window = self.open_window("--url", f"http://127.0.0.1:{port}/", "--report-titles")
        self.assertTrue(probe.wait_for_line("page-title=" + self.OUR_PAGE, limit=30), f"output {probe.lines}")
        shown = time.monotonic()
        server = RecordingServer({"/": self.APP_PAGE}, port=port)
        self.addCleanup(server.stop)
        self.x.press_key(window, "F5")
        self.assertTrue(server.wait_for("/", limit=shown + 4 - time.monotonic()),
                        "F5 on our page did not load the application")
        self.assertTrue(probe.wait_for_line("page-title=Application", limit=10), f"output {probe.lines}")
        probe.kill()


def page_processes(pid):
    """The pids of the web engine's page processes (WebKitWebProcess) started by process `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent == pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


class EarlyStartTest(HostTest):
    """A window made ahead of time and given time to get ready, as the launcher's while its servers
    start: the engine's page process starts with the window still hidden, and nothing is asked of
    the application before the navigation."""

    READY_SECONDS = 10

    def test_page_process_starts_hidden_and_serves_the_first_page(self):
        server = RecordingServer({"/page": "<!doctype html><title>Page</title><p>Page</p>"})
        self.addCleanup(server.stop)
        probe = self.start("window", "--ready-for", str(self.READY_SECONDS * 1000), "--url", server.url("/page"))
        deadline = time.monotonic() + self.READY_SECONDS
        while not page_processes(probe.process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        early = page_processes(probe.process.pid)
        self.assertEqual(len(early), 1, f"no page process while the window got ready; errors {probe.errors!r}")
        self.assertIsNone(self.x.find_window("Probe Window", limit=0), "the window was shown while it got ready")
        self.assertEqual(server.requests, [], "a page was asked for before the navigation")

        window = self.x.find_window("Probe Window")
        self.assertIsNotNone(window, "the window was not shown after it got ready")
        self.assertTrue(server.wait_for("/page"), f"requests: {server.requests}")
        self.assertEqual(page_processes(probe.process.pid), early, "the page did not load in the early process")
        self.x.click_close_box(window)
        self.assertEqual(probe.wait(30), 0)
        self.assertEqual(server.requests, ["/page"])
        self.assertEqual(probe.output, "ready=start\nready=end\ncreated=yes\nrun=returned\n")


class HeadlessTest(unittest.TestCase):
    """Without a display (a headless server) nothing is shown and nothing hangs."""

    def env(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def run_probe(self, *args, extra=None):
        return subprocess.run([PROBE, *args], env=dict(self.env(), **(extra or {})), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)

    def test_version_says_not_installed(self):
        for extra in ({}, {"DISPLAY": ":9999"}):
            with self.subTest(extra=extra):
                result = self.run_probe("version", extra=extra)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "version=\n", ""))

    def test_window_creation_writes_one_line(self):
        # No display named at all, and one named that is not there.
        cases = [({}, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"),
                 ({"DISPLAY": ":9999"}, "GTK could not open the display")]
        for extra, reason in cases:
            # Made ahead of time, the window that could not be made only waits, and fails when shown.
            for args, ready in ((), ""), (("--ready-for", "200"), "ready=start\nready=end\n"):
                with self.subTest(reason, args=args):
                    result = self.run_probe("window", *args, extra=extra)
                    self.assertEqual((result.returncode, result.stdout), (1, ready + "created=no\n"))
                    self.assertRegex(result.stderr, "^" + TIME_PREFIX
                                     + re.escape("Error opening the window: " + reason) + "\n$")

    def test_dialog_returns_at_once(self):
        result = self.run_probe("dialog", "Title", "Body")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "dialog=dismissed\n", ""))


class DialogAndVersionTest(HostTest):
    def test_version_is_webkitgtk_version(self):
        probe = self.start("version")
        self.assertEqual(probe.wait(), 0)
        self.assertRegex(probe.output, r"^version=2\.\d+\.\d+\n$")

    def test_dialog_shows_its_title_and_waits_for_a_key(self):
        title = "Pelluvia \u2014 could not start"
        probe = self.start("dialog", title, "First paragraph.\n\nSecond paragraph.")
        dialog = self.x.find_window(title)
        self.assertIsNotNone(dialog, "no dialog with that title")
        self.assertIsNone(probe.process.poll(), "the dialog did not wait")
        self.x.press_key(dialog, "Return")
        self.assertEqual(probe.wait(30), 0)
        self.assertEqual(probe.output, "dialog=dismissed\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
