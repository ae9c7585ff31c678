#!/usr/bin/env python3
"""The web page's static server (scripts/serve_web.py): types, headers and
address, as a module and as a program."""
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
from pathlib import Path

scripts = Path(__file__).resolve().parents[2] / "scripts"
sys.path.insert(0, str(scripts))

import serve_web  # noqa: E402

LIMIT = 120  # seconds; generous: a loaded machine must not fail these

# What the page's files must be served as.
TYPES = {
    "page.html": "text/html",
    "engine.js": "text/javascript",
    "engine.wasm": "application/wasm",
    "style.css": "text/css",
    "logo.svg": "image/svg+xml",
    "shot.png": "image/png",
}


def fetch(url):
    """(status, headers, body), for error statuses too."""
    try:
        with urllib.request.urlopen(url, timeout=LIMIT) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class ServeWebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        for name in TYPES:
            Path(cls.folder.name, name).write_bytes(name.encode())
        cls.server = serve_web.StaticServer(cls.folder.name)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.cleanup()

    def test_files_are_served_with_their_types(self):
        for name, content_type in TYPES.items():
            with self.subTest(name):
                status, headers, body = fetch(self.server.url + name)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get_content_type(), content_type)
                self.assertEqual(body, name.encode())

    def test_every_response_isolates_the_page_and_is_not_cached(self):
        # A missing header on any one response (an error's too) costs the
        # page its SharedArrayBuffer or serves a stale build.
        for path in ("engine.wasm", "", "missing.js"):
            with self.subTest(path or "the listing"):
                status, headers, _ = fetch(self.server.url + path)
                self.assertEqual(status, 404 if path == "missing.js" else 200)
                for name, value in serve_web.RESPONSE_HEADERS.items():
                    self.assertEqual(headers.get(name), value, name)

    def test_program_prints_its_address_and_serves(self):
        # Loopback only: nothing else on the network may reach the page.
        self.assertRegex(self.server.url, r"^http://127\.0\.0\.1:\d+/$")
        with subprocess.Popen(
                [sys.executable, str(scripts / "serve_web.py"), self.folder.name, "--quiet"],
                stdout=subprocess.PIPE, text=True) as program:
            try:
                url = program.stdout.readline().split(" at ")[-1].strip()
                self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/$")
                self.assertEqual(fetch(url + "page.html")[2], b"page.html")
            finally:
                program.terminate()
                program.wait(LIMIT)

    def test_program_refuses_a_missing_folder(self):
        result = subprocess.run(
            [sys.executable, str(scripts / "serve_web.py"), "/nonexistent/q4m-web"],
            capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no folder", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
