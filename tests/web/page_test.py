#!/usr/bin/env python3
"""The updater's page (build/web: q4m-web with app/web's files) in headless
Chromium, with Web MIDI replaced by fake_midi.js: its ports reach the
simulated device the page's program carries, so the page's own code, its Web
MIDI backend included, runs as against a device.

    python3 tests/web/page_test.py WEB_FOLDER [ARTIFACT_FOLDER [-k NAME]]

Exits 77 (skipped) without chromium. Screenshots of the page (idle, during
a run, completed; English and Japanese) go to ARTIFACT_FOLDER, by default
WEB_FOLDER/../web-screenshots.
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))

from browser import Browser, chromium_available  # noqa: E402
from serve_web import StaticServer  # noqa: E402

FAKE_MIDI = open(os.path.join(HERE, "fake_midi.js")).read()
WEB_FOLDER = None
ARTIFACTS = None

# The dialog's texts the tests look for, in the page's two languages.
TEXTS = {
    "en": {"completed": "Version update completed.", "execute": "Execute",
           "no_device": "No MIDI device found. Please connect the device.",
           "no_web_midi": "No MIDI system found: this browser offers no Web MIDI",
           "refused": "No MIDI system found: the browser was not allowed to exchange SysEx"},
    "ja": {"completed": "バージョンアップが完了しました。", "execute": "実行"},
}

# A run's end: the status says completed, or a box is open (an error).
RUN_ENDED = ("document.getElementById('status').textContent.trim() == %s"
             " || !!document.querySelector('dialog[open]')")


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StaticServer(WEB_FOLDER)
        cls.server.start()
        cls.browser = Browser()
        cls.browser.grant(cls.server.origin)
        cls.scripts = []  # the fake's settings and the fake, as added last

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()

    def setUp(self):
        self.problems = len(self._outcome.result.errors) + len(self._outcome.result.failures)

    def tearDown(self):
        result = self._outcome.result
        if len(result.errors) + len(result.failures) > self.problems:
            print("--- the page's console:\n" + "\n".join(self.browser.console[-30:]),
                  file=sys.stderr)

    def open(self, lang="en", **fake):
        """Loads the page with the fake Web MIDI set as asked (fake_midi.js),
        and waits for the dialog."""
        b = self.browser
        for script in self.scripts:
            b.remove_script_on_new_document(script)
        # The settings must run before the fake: scripts run in the order added.
        settings = ", ".join(f"{key}: {_js(value)}" for key, value in fake.items())
        self.scripts[:] = [b.add_script_on_new_document(f"window.q4mFakeMidi = {{{settings}}};"),
                           b.add_script_on_new_document(FAKE_MIDI)]
        b.set_locale("ja-JP" if lang == "ja" else "en-US")
        b.navigate(self.server.url + "index.html")
        b.evaluate("localStorage.clear()")  # the history of earlier tests' runs
        b.wait_for("document.body.classList.contains('ready')")
        return b

    def status(self):
        return self.browser.evaluate("document.getElementById('status').textContent.trim()")

    def run_update(self, lang="en"):
        b = self.browser
        b.evaluate("document.getElementById('execute').click()")
        b.wait_for(RUN_ENDED % _js(TEXTS[lang]["completed"]), poll=0.25)
        return {
            "status": self.status(),
            "box": b.evaluate("document.querySelector('dialog[open]') ? "
                              "document.getElementById('message-text').textContent : ''"),
            "difference": b.evaluate("q4mFakeMidi.flashDifference()"),
        }

    def test_updates_exact_or_says_why_with_each_fault_of_the_wire(self):
        # Fault rows of the simulated device: (name, options, must complete).
        rows = [
            ("clean", "", True),
            ("lost replies", "--sim-drop 0.01 --sim-seed 3", True),
            ("lost requests", "--sim-drop-request 0.01 --sim-seed 5", True),
            ("duplicated statuses", "--sim-dup 0.1 --sim-dup-delay-ms 30 --sim-seed 3", True),
            ("late replies", "--sim-late 0.01 --sim-seed 4", True),
            ("damaged blocks", "--sim-corrupt 0.05 --sim-seed 6", True),
            ("refused update", "--sim-not-in-update-mode", False),
        ]
        for name, options, completes in rows:
            with self.subTest(name):
                self.open(device=options)
                result = self.run_update()
                completed = result["status"] == TEXTS["en"]["completed"] and not result["box"]
                if completed:
                    self.assertEqual(result["difference"], -1, "completed with a wrong flash")
                else:
                    self.assertTrue(result["box"], "ended without saying why")
                self.assertEqual(completed, completes, result)

    def test_messages_without_web_midi_sysex_or_device(self):
        rows = [
            ("no Web MIDI", {"access": "missing"}, "no_web_midi"),
            ("SysEx refused", {"access": "refused"}, "refused"),
            ("no device", {"device": None, "through": False}, "no_device"),
        ]
        for name, fake, text in rows:
            with self.subTest(name):
                self.open(**fake)
                self.assertTrue(self.status().startswith(TEXTS["en"][text]), self.status())
                self.assertEqual(self.browser.evaluate(
                    "document.getElementById('out-list').options.length"), 0)

    def test_a_pulled_device_fails_the_run_and_leaves_the_lists(self):
        b = self.open(device="--sim-wire-rate 100")
        b.evaluate("document.getElementById('execute').click()")
        b.wait_for("document.getElementById('progress').value > 20000")
        b.evaluate("q4mFakeMidi.unplug()")
        b.wait_for("!!document.querySelector('dialog[open]')")
        self.assertNotEqual(self.status(), TEXTS["en"]["completed"])
        b.evaluate("document.getElementById('message-ok').click()")
        # The device's ports are gone from the lists once the run has ended.
        b.wait_for("![...document.getElementById('out-list').options]"
                   ".some(o => o.text == 'VEXA Q Series')")

    def test_a_second_copy_is_refused_the_device_a_run_holds(self):
        # A second copy of the page beside the first: a frame of the same
        # origin, a client of its own for the browser's locks, with a device
        # of the same name (the fake's own).
        b = self.open(device="--sim-wire-rate 48")
        b.evaluate("document.getElementById('execute').click()")
        b.wait_for("document.getElementById('progress').value > 0")
        b.evaluate("(() => { const frame = document.createElement('iframe');"
                   " frame.id = 'second'; frame.src = 'index.html';"
                   " frame.style.cssText = 'width: 900px; height: 700px';"
                   " document.body.append(frame); })()")
        second = "document.getElementById('second').contentDocument"
        b.wait_for(f"!!{second}.body && {second}.body.classList.contains('ready')")
        self.assertTrue(b.evaluate("document.body.classList.contains('running')"))
        b.evaluate(f"{second}.getElementById('execute').click()")
        b.wait_for(f"!!{second}.querySelector('dialog[open]')")
        refusal = b.evaluate(f"{second}.getElementById('message-text').textContent")
        self.assertIn("is in use by q4m-updater page (process ", refusal)
        b.evaluate(f"{second}.getElementById('message-ok').click()")
        # The first run ends untouched; then the second copy has the device.
        b.wait_for(RUN_ENDED % _js(TEXTS["en"]["completed"]), poll=0.25)
        self.assertEqual(self.status(), TEXTS["en"]["completed"])
        self.assertEqual(b.evaluate("q4mFakeMidi.flashDifference()"), -1)
        b.evaluate(f"{second}.getElementById('execute').click()")
        b.wait_for(f"{second}.getElementById('status').textContent.trim() == "
                   f"{_js(TEXTS['en']['completed'])} || !!{second}.querySelector('dialog[open]')",
                   poll=0.25)
        self.assertEqual(b.evaluate(f"{second}.getElementById('status').textContent.trim()"),
                         TEXTS["en"]["completed"])
        self.assertEqual(b.evaluate("document.getElementById('second').contentWindow"
                                    ".q4mFakeMidi.flashDifference()"), -1)

    def test_leaving_asks_only_during_a_run_and_exit_ends_the_page(self):
        b = self.open(device="--sim-wire-rate 200")
        leave = ("(() => { const e = new Event('beforeunload', {cancelable: true});"
                 " window.dispatchEvent(e); return e.defaultPrevented; })()")
        self.assertFalse(b.evaluate(leave))
        b.evaluate("document.getElementById('execute').click()")
        b.wait_for("document.getElementById('progress').value > 0")
        self.assertTrue(b.evaluate(leave))
        # Exit during the run asks, and No (the default) keeps it going.
        b.evaluate("document.getElementById('exit').click()")
        b.wait_for("!document.getElementById('message-no').hidden"
                   " && !!document.querySelector('dialog[open]')")
        self.assertEqual(b.evaluate("document.activeElement.id"), "message-no")
        b.evaluate("document.getElementById('message-no').click()")
        b.wait_for(RUN_ENDED % _js(TEXTS["en"]["completed"]), poll=0.25)
        self.assertEqual(b.evaluate("q4mFakeMidi.flashDifference()"), -1)
        self.assertFalse(b.evaluate(leave))
        # The history: its header and this run's line, ready for export.
        history = b.evaluate("Object.keys(localStorage).filter(k => k.startsWith("
                             "'q4m-updater-history:')).map(k => localStorage[k]).join('')")
        lines = [line for line in history.splitlines() if not line.startswith("#")]
        self.assertEqual(len(lines), 1, history)
        self.assertEqual(lines[0].split("\t")[5], "completed")
        b.evaluate("document.getElementById('exit').click()")
        b.wait_for("document.body.classList.contains('closed')"
                   " && !document.getElementById('ended').hidden")

    def test_what_a_screen_reader_is_told(self):
        b = self.open(lang="ja")
        nodes = b.send("Accessibility.getFullAXTree")["nodes"]
        told = {(node.get("role", {}).get("value"), node.get("name", {}).get("value"))
                for node in nodes if not node.get("ignored")}
        # (role, name): the lists by their labels, the fields by what they
        # show, the buttons by their texts; Japanese where the dialog has it.
        for expected in [("combobox", "MIDI IN"), ("combobox", "MIDI OUT"),
                         ("button", "実行"), ("button", "終了"), ("button", "デバイスを再検索"),
                         ("status", "状態"), ("status", "ステップ"), ("progressbar", "進行状況"),
                         ("image", "プログラムのアイコン"), ("main", "Vexa Q4m System 1.10 Updater")]:
            self.assertIn(expected, told)

    def test_screenshots_in_both_languages(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for lang in ("en", "ja"):
            with self.subTest(lang):
                b = self.open(lang=lang, device="--sim-wire-rate 100")
                self.assertEqual(b.evaluate("document.getElementById('execute').textContent"),
                                 TEXTS[lang]["execute"])
                b.screenshot(os.path.join(ARTIFACTS, f"page-{lang}-idle.png"))
                b.evaluate("document.getElementById('execute').click()")
                b.wait_for("document.getElementById('progress').value > 100000")
                b.screenshot(os.path.join(ARTIFACTS, f"page-{lang}-running.png"))
                b.wait_for(RUN_ENDED % _js(TEXTS[lang]["completed"]), poll=0.25)
                self.assertEqual(self.status(), TEXTS[lang]["completed"])
                b.screenshot(os.path.join(ARTIFACTS, f"page-{lang}-completed.png"))


def _js(value):
    import json
    return json.dumps(value)


def main():
    global WEB_FOLDER, ARTIFACTS
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not chromium_available():
        print("SKIP: chromium is not installed")
        return 77
    WEB_FOLDER = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                                os.path.join(WEB_FOLDER, "..", "web-screenshots"))
    # Further arguments choose tests, as unittest takes them (-k NAME).
    program = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
