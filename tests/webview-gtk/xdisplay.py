"""Real windows for the Linux tests: an X server of the test's own (Xvfb), xdotool to find and
work the windows, a local HTTP server that records what a browser asked for, and screenshots."""

import http.server
import os
import re
import subprocess
import tempfile
import threading
import time

# No X tool call of a test may hang it: a call that takes longer than this fails the test instead.
TOOL_TIMEOUT = 30


class XServer:
    """Xvfb on a display number it picks itself (-displayfd), stopped on exit."""

    def __init__(self, width=1920, height=1080):
        self.width = width
        self.height = height
        read_end, write_end = os.pipe()
        # -noreset: by default the server resets when its last client leaves, and a program that
        # connects during that reset is refused ("could not open the display"): tests that close
        # one window and open the next would then fail at random on a busy machine.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        # Xvfb names its display once it listens; a client is sure to get in once one has.
        deadline = time.monotonic() + 30
        while subprocess.run(["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=TOOL_TIMEOUT).returncode != 0:
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError(f"Xvfb on {self.display} does not take clients")
            time.sleep(0.05)

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def xdotool(self, *args, check=True):
        # A UTF-8 locale, so that xdotool reads and matches titles beyond ASCII.
        result = subprocess.run(["xdotool", *args], env=dict(self.env(), LC_ALL="C.UTF-8"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=TOOL_TIMEOUT)
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(args)} failed: {result.stderr}")
        return result.stdout

    def title(self, window):
        """A window's title as the desktop shows it (_NET_WM_NAME, UTF-8), or None."""
        result = subprocess.run(["xprop", "-display", self.display, "-id", window, "-notype", "_NET_WM_NAME"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=TOOL_TIMEOUT)
        match = re.match(rb'_NET_WM_NAME = "(.*)"\n$', result.stdout, re.S)
        return match.group(1).decode("unicode_escape").encode("latin-1").decode("utf-8") if match else None

    def find_window(self, title, limit=60):
        """The id of the visible window titled exactly `title`, waiting up to `limit` seconds.

        xdotool lists the visible windows; their titles are read from _NET_WM_NAME, because
        xdotool matches WM_NAME only, which GTK leaves out for titles beyond Latin-1."""
        deadline = time.monotonic() + limit
        while True:
            for window in self.xdotool("search", "--onlyvisible", "--name", "", check=False).split():
                if self.title(window) == title:
                    return window
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.1)

    def geometry(self, window):
        """(x, y, width, height) of a window, frame included, in screen coordinates."""
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            name, _, value = line.partition("=")
            values[name] = int(value) if value.lstrip("-").isdigit() else value
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def visible_windows(self):
        return set(self.xdotool("search", "--onlyvisible", "--name", "", check=False).split())

    def click(self, window, x, y, button=1):
        self.xdotool("mousemove", "--window", window, str(x), str(y), "click", str(button))

    def press_key(self, window, key):
        """Gives the window the keyboard focus and presses `key` as a user would (XTEST)."""
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", key)

    def click_close_box(self, window):
        """Clicks the close box at the right end of the window's title bar."""
        _, _, width, _ = self.geometry(window)
        self.click(window, width - 27, 26)

    def screenshot(self, path):
        """Writes the whole screen to `path` as PNG."""
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], stdout=subprocess.PIPE,
                             check=True, timeout=TOOL_TIMEOUT).stdout
        pnm = subprocess.run(["xwdtopnm"], input=xwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=True).stdout
        with open(path, "wb") as f:
            f.write(subprocess.run(["pnmtopng"], input=pnm, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   check=True).stdout)

    def stop(self):
        self.process.kill()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RecordingServer:
    """A local HTTP server on a free port of 127.0.0.1: serves `pages` (path -> HTML) and records
    the path of every request, answering 204 for paths it has no page for."""

    def __init__(self, pages=None, port=0):
        self.pages = dict(pages or {})
        self.requests = []
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    server.requests.append(self.path)
                page = server.pages.get(self.path)
                if page is None:
                    self.send_response(204)
                    self.end_headers()
                    return
                body = page.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

            # A connection the browser opens ahead and never uses must not hold a handler, or the
            # server's stop, for good.
            timeout = 10

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        # The stop does not wait for handlers still reading such a connection.
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_for(self, path, limit=60):
        """True once a request for `path` came, waiting up to `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                if path in self.requests:
                    return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def scratch_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)
