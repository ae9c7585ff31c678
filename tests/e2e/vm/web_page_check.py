#!/usr/bin/env python3
"""Inside the VM (guest_test.sh's web step): serves FOLDER, opens PAGE in
headless Chromium with Web MIDI and SysEx granted, and waits until the page
shows NAME (the simulated device as an ALSA sequencer client). The
updater's page (a PAGE with the dialog) then updates it: Execute, and the
run must end with the status "Version update completed.". Prints one line
per figure (the browser's start, the page's load, the time until the device
is listed, the update's, the ports the browser sees, a second start) and
exits 0 when the page listed the device and, on the updater's page,
completed the update.

    web_page_check.py TOOLS FOLDER PAGE NAME SCREENSHOT

TOOLS holds browser.py and serve_web.py.
"""
import json
import sys
import time

tools, folder, page, name, screenshot = sys.argv[1:6]
sys.path.insert(0, tools)

from browser import Browser, BrowserError  # noqa: E402
from serve_web import StaticServer  # noqa: E402

# An emulated VM without KVM: Chromium's first start alone takes a minute
# there, a page with the engine half of one. Only a hung browser may fail.
LIMITS = {"start": 600, "command": 600, "load": 600, "wait": 600}
# Chromium without the Debian wrapper: its /etc/chromium.d is not in the VM.
CHROMIUM = "/usr/lib/chromium/chromium"

PORTS = ("navigator.requestMIDIAccess({sysex: true}).then("
         "(a) => [...a.outputs.values()].map((p) => p.name),"
         " (e) => `${e.name}: ${e.message}`)")


def seconds(since):
    return f"{time.monotonic() - since:.1f} s"


COMPLETED = "Version update completed."


def update(browser, name):
    """Runs the updater's page's update on the device it preselected."""
    browser.wait_for("document.body.classList.contains('ready')")
    chosen = browser.evaluate("[...document.querySelectorAll('select')]"
                              ".map((list) => list.value)")
    print(f"ports chosen: {chosen}", flush=True)
    if chosen != [name, name]:
        print(f"failed: the page did not preselect {name}")
        return False
    t0 = time.monotonic()
    browser.evaluate("document.getElementById('execute').click()")
    browser.wait_for(f"document.getElementById('status').textContent.trim() == {json.dumps(COMPLETED)}"
                     " || !!document.querySelector('dialog[open]')", poll=0.5)
    status = browser.evaluate("document.getElementById('status').textContent.trim()")
    box = browser.evaluate("document.querySelector('dialog[open]') ?"
                           " document.getElementById('message-text').textContent : ''")
    print(f"update ended after {seconds(t0)}: {status!r} {box!r}", flush=True)
    return status == COMPLETED and not box


def main():
    listed = False
    with StaticServer(folder) as server:
        t0 = time.monotonic()
        try:
            browser = Browser(chromium=CHROMIUM, limits=LIMITS)
        except BrowserError as error:
            print(f"failed: {error}")
            return 1
        try:
            print(f"chromium started (first start): {seconds(t0)}", flush=True)
            browser.grant(server.origin)
            t1 = time.monotonic()
            browser.navigate(server.url + page)
            print(f"page {page} loaded: {seconds(t1)}", flush=True)
            text = json.dumps(name)
            browser.wait_for(f"document.body && document.body.innerText.includes({text})")
            listed = True
            print(f"page lists {name}: {seconds(t1)} after navigating", flush=True)
            if browser.evaluate("!!document.getElementById('execute')"):
                listed = update(browser, name)
        except BrowserError as error:
            print(f"failed: {error}")
        finally:
            try:
                print(f"MIDI outputs the browser sees: {browser.evaluate(PORTS)}")
                browser.screenshot(screenshot)
            except BrowserError as error:
                print(f"no ports or screenshot: {error}")
            for line in browser.console:
                print(f"console: {line}")
            browser.close()
        t2 = time.monotonic()
        with Browser(chromium=CHROMIUM, limits=LIMITS):
            print(f"chromium started (second start): {seconds(t2)}", flush=True)
    return 0 if listed else 1


if __name__ == "__main__":
    sys.exit(main())
