#!/usr/bin/env python3
"""The desktop client on Linux with a display: its real executable, staged by
scripts/stage-client into temporary folders, on an X server of the test's own with the real
WebKitGTK.

usage: client_linux_test.py <build-dir> [unittest arguments]

With PELLUVIA_SCREENSHOTS set to a folder, a screenshot of the client's window goes there.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "webview-gtk"))
from xdisplay import RecordingServer, XServer  # noqa: E402

BUILD = None
DIALOG_TITLE = "Pelluvia \u2014 could not start"


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.stop)
        self.root = tempfile.mkdtemp(prefix="pelluvia-client-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.install = os.path.join(self.root, "Pelluvia Client")

    def stage(self, *address, menu_home=None):
        env = dict(os.environ)
        args = [os.path.join(REPO, "scripts", "stage-client")]
        if menu_home:
            env["XDG_DATA_HOME"] = menu_home
            args.append("--menu")
        subprocess.run([*args, BUILD, self.install, *address], check=True, stdout=subprocess.DEVNULL, env=env)

    def start(self, **variables):
        client = subprocess.Popen([os.path.join(self.install, "pelluvia-client")], cwd=self.root,
                                  env=dict(self.x.env(), **variables), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: client.poll() is None and client.kill())
        return client

    def test_window_opens_the_servers_address(self):
        server = RecordingServer({"/": "<h1>The school's application</h1><p>Served by the test.</p>"})
        self.addCleanup(server.stop)
        # Whatever scheme the file holds, the client asks over plain HTTP.
        self.stage(f"https://127.0.0.1:{server.port}/")
        client = self.start()
        window = self.x.find_window("Pelluvia")
        self.assertIsNotNone(window, "no window titled \"Pelluvia\"")
        self.assertTrue(server.wait_for("/"), f"requests: {server.requests}")
        self.assertEqual(self.x.geometry(window), (320, 140, 1280, 800))
        folder = os.environ.get("PELLUVIA_SCREENSHOTS")
        if folder:
            time.sleep(2)  # lets the page paint
            os.makedirs(folder, exist_ok=True)
            self.x.screenshot(os.path.join(folder, "client-window.png"))
        self.x.click_close_box(window)
        self.assertEqual(client.wait(30), 0)
        self.assertTrue(os.path.isdir(os.path.join(self.install, "WebView2")), "no user-data folder")

    def test_folder_of_another_account_keeps_browser_data_per_user(self):
        # As the package installs it: a folder the user may not write. The address given for this
        # start (the server computer's menu entry) wins over the file.
        server = RecordingServer({"/": "<h1>The school's application</h1>"})
        self.addCleanup(server.stop)
        self.stage("192.0.2.1:9")
        os.chown(self.install, 65534, 65534)
        data_home = os.path.join(self.root, "data home")
        client = self.start(XDG_DATA_HOME=data_home, PELLUVIA_SERVER_ADDRESS=f"127.0.0.1:{server.port}")
        window = self.x.find_window("Pelluvia")
        self.assertIsNotNone(window, "no window titled \"Pelluvia\"")
        self.assertTrue(server.wait_for("/"), f"requests: {server.requests}")
        self.x.click_close_box(window)
        self.assertEqual(client.wait(30), 0)
        self.assertTrue(os.path.isdir(os.path.join(data_home, "pelluvia-client")), "no per-user data folder")
        self.assertFalse(os.path.exists(os.path.join(self.install, "WebView2")), "data beside the program")

    def test_failed_starts_show_the_dialog_until_a_key_is_pressed(self):
        for name, content in (("no address file", None), ("empty address file", " \n")):
            with self.subTest(name):
                self.stage()
                address = os.path.join(self.install, "server-address.txt")
                if content is None:
                    if os.path.exists(address):
                        os.remove(address)
                else:
                    with open(address, "w") as f:
                        f.write(content)
                client = self.start()
                dialog = self.x.find_window(DIALOG_TITLE)
                self.assertIsNotNone(dialog, f"no dialog titled {DIALOG_TITLE!r}")
                time.sleep(0.5)
                self.assertIsNone(client.poll(), "the client did not wait for the dialog")
                folder = os.environ.get("PELLUVIA_SCREENSHOTS")
                if folder:
                    os.makedirs(folder, exist_ok=True)
                    self.x.screenshot(os.path.join(folder, f"client-dialog-{name.replace(' ', '-')}.png"))
                self.x.press_key(dialog, "Return")
                self.assertEqual(client.wait(30), 1)
                self.assertIsNone(self.x.find_window(DIALOG_TITLE, limit=0), "the dialog is still there")

    def test_menu_entry_names_the_staged_client(self):
        home = os.path.join(self.root, "data home")
        self.stage("192.0.2.10", menu_home=home)
        entry = os.path.join(home, "applications", "pelluvia-client.desktop")
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn(f'Exec="{self.install}/pelluvia-client"', lines)
        self.assertIn("Icon=pelluvia", lines)
        for size in (16, 24, 32, 48, 64, 128, 256):
            self.assertTrue(os.path.isfile(os.path.join(home, "icons", "hicolor", f"{size}x{size}", "apps",
                                                        "pelluvia.png")))
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            self.assertEqual((result.returncode, result.stdout), (0, ""))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
