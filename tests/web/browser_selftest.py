#!/usr/bin/env python3
"""The browser driver against a real headless Chromium and the web server:
what the page tests rely on. Exits 77 (skipped) where there is no chromium.

    python3 tests/web/browser_selftest.py [-v]
"""
import os
import socket
import sys
import tempfile
import time
import unittest
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "scripts"))
sys.path.insert(0, str(here))

import browser  # noqa: E402
from browser import Browser, BrowserError, BrowserTimeout, PageError  # noqa: E402
from serve_web import StaticServer  # noqa: E402

PAGE = "selftest.html"
REFUSED = "NotAllowedError"


class BrowserSelfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StaticServer(here / "fixtures")
        cls.server.start()
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()

    def open_page(self):
        self.browser.navigate(self.server.url + PAGE)

    def test_page_is_cross_origin_isolated(self):
        # The pthreads build needs SharedArrayBuffer: the server's headers
        # must make the page isolated.
        self.open_page()
        self.assertIs(self.browser.evaluate("crossOriginIsolated"), True)
        self.assertEqual(self.browser.evaluate("new SharedArrayBuffer(8).byteLength"), 8)

    def test_injected_script_runs_before_the_pages_own(self):
        script = self.browser.add_script_on_new_document("window.injectedBeforePage = true;")
        self.open_page()
        self.assertIs(self.browser.evaluate("seenByPage.injected"), True)
        self.browser.remove_script_on_new_document(script)
        self.open_page()
        self.assertIs(self.browser.evaluate("seenByPage.injected"), False)

    def test_navigating_within_the_page_does_not_wait_for_a_load(self):
        # No load event comes for a new #fragment: waiting for one would
        # only end at the limit.
        self.open_page()
        self.browser.evaluate("window.samePage = true")
        self.browser.navigate(self.server.url + PAGE + "#elsewhere")
        self.assertEqual(self.browser.evaluate("[location.hash, window.samePage]"),
                         ["#elsewhere", True])

    def test_web_midi_refused_until_granted(self):
        origin = self.server.origin
        cases = [
            ("nothing granted", lambda: None, True),
            ("granted", lambda: self.browser.grant(origin), False),
            ("granted, then SysEx denied",
             lambda: (self.browser.grant(origin), self.browser.deny(origin, ["midiSysex"])), True),
        ]
        for name, arrange, refused in cases:
            with self.subTest(name):
                self.browser.reset_permissions()
                arrange()
                self.open_page()
                outcome = self.browser.evaluate("midiOutcome(true)")
                # Once granted, what follows depends on the host: access, or
                # a failure where there is no ALSA sequencer. Recorded only.
                print(f"requestMIDIAccess({{sysex: true}}), {name}: {outcome}", file=sys.stderr)
                self.assertEqual(outcome.startswith(REFUSED), refused, outcome)
        self.browser.reset_permissions()

    def test_screenshot_is_a_png_of_the_window(self):
        self.open_page()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "page.png")
            data = self.browser.screenshot(path)
            self.assertEqual(Path(path).read_bytes(), data)
        self.assertEqual(browser.png_size(data), browser.WINDOW_SIZE)

    def test_locale_override_reaches_the_page(self):
        for lang in ("ja-JP", "en-US"):
            with self.subTest(lang):
                self.browser.set_locale(lang)
                self.open_page()
                self.assertEqual(self.browser.evaluate(
                    "[navigator.language, navigator.languages[0],"
                    " Intl.DateTimeFormat().resolvedOptions().locale]"), [lang] * 3)

    def test_failures_reach_the_caller(self):
        self.open_page()
        page = self.browser
        cases = [
            ("a throw", lambda: page.evaluate("null.property"), PageError, "TypeError"),
            ("a rejected promise",
             lambda: page.evaluate("Promise.reject(new RangeError('out'))"), PageError,
             "RangeError: out"),
            # The one limit here that is meant to run out.
            ("a condition never true", lambda: page.wait_for("document.title == 'never'",
                                                             timeout=0.5),
             BrowserTimeout, "never"),
            ("a refused connection", lambda: page.navigate(f"http://127.0.0.1:{closed_port()}/"),
             BrowserError, "ERR_CONNECTION_REFUSED"),
            ("an unknown command", lambda: page.send("Page.noSuchCommand"), BrowserError,
             "noSuchCommand"),
            # Said at once, with the browser's own words, not after a limit.
            ("a browser that cannot start", lambda: Browser(chromium="no-such-chromium"),
             BrowserError, "no-such-chromium: not found"),
        ]
        for name, action, error, text in cases:
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    action()
                self.assertIn(text, str(raised.exception))
        # The session still works after each.
        self.open_page()
        self.assertEqual(page.wait_for("document.title"), "browser self-test")

    def test_console_and_uncaught_exceptions_are_collected(self):
        self.open_page()
        self.browser.evaluate("console.warn('careful', 7, {a: 1}, [2, 'x']);"
                              "setTimeout(() => { throw new Error('late boom'); });")
        expected = ["console.warning: careful 7 {a: 1} [2, x]", "uncaught: Error: late boom"]
        deadline = time.monotonic() + browser.LIMITS["wait"]
        while not all(any(line.startswith(e) for line in self.browser.console) for e in expected):
            self.assertLess(time.monotonic(), deadline, self.browser.console)
            time.sleep(0.05)

    def test_close_ends_every_process_and_removes_the_profile(self):
        other = Browser()
        other.navigate(self.server.url + PAGE)  # a renderer besides the browser
        group, profile = other.pid, other.profile
        self.assertTrue(os.path.isdir(profile))
        other.close()
        with self.assertRaises(ProcessLookupError):
            os.killpg(group, 0)
        self.assertFalse(os.path.exists(profile))
        other.close()
        with self.assertRaises(BrowserError):
            other.evaluate("1")


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    if not browser.chromium_available():
        print("SKIP: no chromium on PATH (scripts/deps.sh installs it)")
        return 77
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful() and getattr(BrowserSelfTest, "browser", None):
        print("--- the page's console:", *BrowserSelfTest.browser.console, sep="\n")
        print("--- chromium's output (end):", BrowserSelfTest.browser.log_tail(), sep="\n")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
