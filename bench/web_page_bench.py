#!/usr/bin/env python3
"""The page against the terminal tool: whole updates of the simulated device
at the same wire rate, timed from the click on Execute (the page, over its
Web MIDI backend and fake_midi.js) and from the start of the process (the
tool), each as the median of a few runs; then the page's CPU while idle.

    python3 bench/web_page_bench.py [WEB_FOLDER] [CLI] [RATE] [RUNS]
    (defaults: build-wasm/web build/bin/q4m-updater-cli 48 3)

A benchmark, not a test: it prints figures and fails on none.
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from browser import Browser  # noqa: E402
from serve_web import StaticServer  # noqa: E402

COMPLETED = "Version update completed."


def tool_seconds(cli, rate):
    start = time.monotonic()
    subprocess.run([cli, "--simulate", f"--sim-wire-rate={rate}"], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "Q4M_HISTORY_FILE": "/dev/null"})
    return time.monotonic() - start


def page_seconds(browser, server, rate):
    browser.navigate(server.url + "index.html")
    browser.wait_for("document.body.classList.contains('ready')")
    # The simulated device's threads start before the clock does: the tool's
    # device is running before its run starts too.
    browser.evaluate("q4mFakeMidi.start()")
    time.sleep(1)
    start = time.monotonic()
    browser.evaluate("document.getElementById('execute').click()")
    browser.wait_for(f"document.getElementById('status').textContent.trim() == '{COMPLETED}'"
                     " || !!document.querySelector('dialog[open]')", timeout=600, poll=0.05)
    seconds = time.monotonic() - start
    if browser.evaluate("q4mFakeMidi.flashDifference()") != -1:
        raise SystemExit("the page's run did not leave the flash exact")
    return seconds


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def process_tree(root):
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                todo += [int(child) for child in children.read().split()]
        except OSError:
            pass
    return found


def main():
    web = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-wasm", "web")
    cli = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build", "bin", "q4m-updater-cli")
    rate = sys.argv[3] if len(sys.argv) > 3 else "48"
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3

    tool = [tool_seconds(cli, rate) for _ in range(runs)]
    with StaticServer(web) as server, Browser() as browser:
        browser.grant(server.origin)
        browser.add_script_on_new_document(
            f"window.q4mFakeMidi = {{device: '--sim-wire-rate {rate}'}};")
        browser.add_script_on_new_document(
            open(os.path.join(ROOT, "tests", "web", "fake_midi.js")).read())
        page = [page_seconds(browser, server, rate) for _ in range(runs)]

        # Idle: the dialog open, no run, for 20 s.
        browser.navigate(server.url + "index.html")
        browser.wait_for("document.body.classList.contains('ready')")
        time.sleep(2)
        pids = process_tree(browser.pid)
        before = cpu_seconds(pids)
        time.sleep(20)
        idle = (cpu_seconds(pids) - before) / 20

    tool_median, page_median = statistics.median(tool), statistics.median(page)
    print(f"wire rate {rate} B/ms, {runs} runs each (median):")
    print(f"  terminal tool  {tool_median:7.2f} s   ({', '.join(f'{t:.2f}' for t in tool)})")
    print(f"  page           {page_median:7.2f} s   ({', '.join(f'{t:.2f}' for t in page)})")
    print(f"  page / tool    {page_median / tool_median:7.3f}")
    print(f"  page idle: the browser's processes used {idle * 100:.1f} % of one core")


if __name__ == "__main__":
    main()
