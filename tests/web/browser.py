"""Drives Debian's headless Chromium over the DevTools protocol, for tests of
the web page. Standard library only; the browser is the system's.

    with Browser() as browser:
        browser.grant(server.origin)              # Web MIDI with SysEx
        browser.navigate(server.url + "index.html")
        browser.wait_for("document.title == 'Ready'")
        print(browser.evaluate("navigator.language"))

The protocol runs over --remote-debugging-pipe: the browser reads commands
on its fd 3 and writes answers and events on its fd 4, each message JSON
ended by a NUL byte. No port is opened, so parallel tests never collide.

Every wait has a limit, and the defaults (LIMITS) are generous on purpose:
a loaded CI machine with two cores may take long to start a browser, and a
slow machine must never fail a test by itself. A test passes a shorter
limit only where it expects the limit to run out.
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

# Seconds: the one table of limits for browser tests.
LIMITS = {
    "start": 120,  # from starting the process to an attached page
    "command": 120,  # one protocol command's answer
    "load": 120,  # a navigation until the page's load event
    "wait": 120,  # wait_for's condition, evaluate's promise
    "close": 10,  # the browser's own exit before it is killed
}

WINDOW_SIZE = (900, 700)
LOG_KEPT = 200  # lines of the browser's output kept past close()
MIDI_PERMISSIONS = ("midi", "midiSysex")

# Browser.setPermission names its permissions by descriptor, not by the
# names Browser.grantPermissions takes.
_DESCRIPTORS = {
    "midi": {"name": "midi"},
    "midiSysex": {"name": "midi", "sysex": True},
}


class BrowserError(Exception):
    """The browser failed, answered with an error, or went away."""


class BrowserTimeout(BrowserError):
    """A limit ran out."""


class PageError(BrowserError):
    """Script on the page threw, or its promise was rejected."""


def chromium_available(chromium="chromium"):
    return shutil.which(chromium) is not None


def png_size(data):
    """(width, height) of PNG bytes; BrowserError when they are no PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise BrowserError("not a PNG")
    return struct.unpack(">II", data[16:24])


class Browser:
    """One headless Chromium with one page, attached over the pipe.

    Threads: a reader thread parses the browser's messages. It shares with
    the caller's thread only what `_lock` guards (answers by id, events,
    console lines, the closed flag), and `_changed` wakes the waiters. Writes
    to the pipe go through `_write_lock`.
    """

    def __init__(self, chromium="chromium", extra_args=(), window_size=WINDOW_SIZE,
                 lang=None, limits=None):
        self.limits = {**LIMITS, **(limits or {})}
        self.window_size = window_size
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._write_lock = threading.Lock()
        self._answers = {}
        self._events = []  # (method, params, sessionId) in arrival order
        self._console = []
        self._closed_reason = None
        self._next_id = 0
        self._process = None
        self._reader = None
        self._to_browser = self._from_browser = None
        self._home = tempfile.mkdtemp(prefix="q4m-chromium-")
        self.profile = os.path.join(self._home, "profile")
        self.log_path = os.path.join(self._home, "chromium.log")
        self._log_kept = None  # its last lines, once the folder is gone
        self.session = None
        try:
            self._start(chromium, list(extra_args), lang)
            self._attach()
        except BrowserError as error:
            self.close()
            raise BrowserError(f"starting {chromium}: {error}\n"
                               f"--- its output:\n{self.log_tail()}") from None
        except BaseException:
            self.close()
            raise

    # --- Process and pipe ------------------------------------------------------

    def _start(self, chromium, extra_args, lang):
        args = [
            "--headless=new",
            f"--user-data-dir={self.profile}",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-gpu",
            # A container's /dev/shm may be too small for the renderer.
            "--disable-dev-shm-usage",
            f"--window-size={self.window_size[0]},{self.window_size[1]}",
            "--remote-debugging-pipe",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        if lang:
            args += [f"--lang={lang}", f"--accept-lang={lang}"]
        args += extra_args
        # The pipe ends go to the child's fds 3 and 4 through bash's
        # redirections (dash takes one digit only): no preexec_fn, which is
        # unsafe in a process with threads (a test's web server). Moved above
        # 10 first, so that the redirections cannot overwrite each other.
        commands_read, commands_write = os.pipe()
        answers_read, answers_write = os.pipe()
        child_ends = []
        try:
            for fd in (commands_read, answers_write):
                child_ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
                os.close(fd)
            r, w = child_ends
            launcher = f'exec "$@" 3<&{r} 4>&{w} {r}<&- {w}>&-'
            with open(self.log_path, "wb") as log:
                self._process = subprocess.Popen(
                    ["bash", "-c", launcher, "bash", chromium, *args, "about:blank"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    pass_fds=child_ends, start_new_session=True)
        except BaseException:
            os.close(commands_write)
            os.close(answers_read)
            raise
        finally:
            for fd in child_ends:
                os.close(fd)
        self._to_browser = os.fdopen(commands_write, "wb", buffering=0)
        self._from_browser = os.fdopen(answers_read, "rb", buffering=0)
        self._reader = threading.Thread(target=self._read, name="cdp-reader", daemon=True)
        self._reader.start()

    def _attach(self):
        limit = self.limits["start"]
        target = self.send("Target.createTarget", {"url": "about:blank"},
                           session=False, timeout=limit)["targetId"]
        self.session = self.send("Target.attachToTarget",
                                 {"targetId": target, "flatten": True},
                                 session=False, timeout=limit)["sessionId"]
        for domain in ("Page", "Runtime"):
            self.send(f"{domain}.enable", timeout=limit)
        # Headless keeps room for a browser frame it does not draw: without
        # this the page would see a viewport smaller than the window.
        width, height = self.window_size
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
                  timeout=limit)

    def _read(self):
        buffer = b""
        reason = "the browser closed its pipe"
        try:
            while True:
                chunk = self._from_browser.read(1 << 16)
                if not chunk:
                    break
                buffer += chunk
                *messages, buffer = buffer.split(b"\0")
                for raw in messages:
                    self._dispatch(json.loads(raw))
        except (OSError, ValueError) as error:
            reason = f"reading the browser's pipe failed: {error}"
        with self._lock:
            self._closed_reason = self._closed_reason or reason
            self._changed.notify_all()

    def _dispatch(self, message):
        with self._lock:
            if "id" in message:
                self._answers[message["id"]] = message
            else:
                method, params = message.get("method"), message.get("params", {})
                self._events.append((method, params, message.get("sessionId")))
                line = _console_line(method, params)
                if line is not None:
                    self._console.append(line)
            self._changed.notify_all()

    def _wait_locked(self, ready, timeout, what):
        """Waits, holding _lock, until ready() returns something not None."""
        deadline = time.monotonic() + timeout
        while True:
            value = ready()
            if value is not None:
                return value
            if self._closed_reason is not None:
                raise BrowserError(f"{what}: {self._closed_reason}")
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserTimeout(f"{what}: no answer within {timeout:g} s")
            self._changed.wait(left)

    # --- Protocol --------------------------------------------------------------

    def send(self, method, params=None, session=True, timeout=None):
        """Sends one command (to the page's session unless session=False) and
        returns its result; BrowserError with the browser's message if it failed."""
        with self._lock:
            if self._closed_reason is not None:
                raise BrowserError(f"{method}: {self._closed_reason}")
            self._next_id += 1
            number = self._next_id
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        try:
            with self._write_lock:
                self._to_browser.write(json.dumps(message).encode() + b"\0")
        except OSError as error:
            raise BrowserError(f"{method}: the browser is gone ({error})") from None
        limit = self.limits["command"] if timeout is None else timeout
        with self._lock:
            answer = self._wait_locked(lambda: self._answers.pop(number, None), limit, method)
        if "error" in answer:
            raise BrowserError(f"{method}: {answer['error'].get('message')} "
                               f"{answer['error'].get('data', '')}".rstrip())
        return answer.get("result", {})

    def event_count(self):
        with self._lock:
            return len(self._events)

    def wait_event(self, method, after=0, timeout=None):
        """The params of the first event `method` on the page's session that
        arrived after the first `after` events (see event_count)."""
        def find():
            for name, params, session in self._events[after:]:
                if name == method and session == self.session:
                    return params
            return None
        limit = self.limits["wait"] if timeout is None else timeout
        with self._lock:
            return self._wait_locked(find, limit, f"waiting for {method}")

    # --- Permissions -----------------------------------------------------------

    def grant(self, origin, permissions=MIDI_PERMISSIONS):
        """Grants `origin` the permissions (Web MIDI with SysEx by default);
        any not named fall back to the default (refused, headless)."""
        self.send("Browser.grantPermissions",
                  {"origin": origin, "permissions": list(permissions)}, session=False)

    def deny(self, origin, permissions=MIDI_PERMISSIONS):
        """Refuses `origin` the permissions explicitly, whatever was granted."""
        for name in permissions:
            self.send("Browser.setPermission",
                      {"origin": origin, "setting": "denied",
                       "permission": _DESCRIPTORS.get(name, {"name": name})}, session=False)

    def reset_permissions(self):
        self.send("Browser.resetPermissions", session=False)

    # --- The page --------------------------------------------------------------

    def add_script_on_new_document(self, source):
        """Runs `source` in every document loaded from now on, before the
        page's own scripts. Returns an id for remove_script_on_new_document."""
        return self.send("Page.addScriptToEvaluateOnNewDocument",
                         {"source": source})["identifier"]

    def remove_script_on_new_document(self, identifier):
        self.send("Page.removeScriptToEvaluateOnNewDocument", {"identifier": identifier})

    def navigate(self, url, timeout=None):
        """Loads `url` and returns once its load event fired (at once when
        only the #fragment changes)."""
        limit = self.limits["load"] if timeout is None else timeout
        before = self.event_count()
        result = self.send("Page.navigate", {"url": url}, timeout=limit)
        if result.get("errorText"):
            raise BrowserError(f"navigating to {url}: {result['errorText']}")
        # Within the same document (only the #fragment changes) nothing is
        # loaded, and the answer names no loader.
        if "loaderId" in result:
            self.wait_event("Page.loadEventFired", after=before, timeout=limit)

    def evaluate(self, expression, await_promise=True, timeout=None):
        """The value of a JavaScript expression (a promise's, awaited, unless
        await_promise=False), as JSON makes it; PageError if it threw."""
        limit = self.limits["wait"] if timeout is None else timeout
        result = self.send("Runtime.evaluate", {
            "expression": expression,
            "returnByValue": True,
            "awaitPromise": await_promise,
        }, timeout=limit)
        if "exceptionDetails" in result:
            raise PageError(_exception_text(result["exceptionDetails"]))
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=None, poll=0.1):
        """Evaluates `expression` every `poll` seconds until it is truthy, and
        returns that value. BrowserTimeout, naming the last value, if it never is."""
        limit = self.limits["wait"] if timeout is None else timeout
        deadline = time.monotonic() + limit
        while True:
            value = self.evaluate(expression, timeout=max(deadline - time.monotonic(), 1))
            if value:
                return value
            if time.monotonic() >= deadline:
                raise BrowserTimeout(
                    f"{expression!r} not true within {limit:g} s (last: {value!r})")
            time.sleep(poll)

    def screenshot(self, path=None):
        """The page as PNG bytes, also written to `path` when given."""
        data = base64.b64decode(self.send("Page.captureScreenshot", {"format": "png"})["data"])
        if path is not None:
            with open(path, "wb") as file:
                file.write(data)
        return data

    def set_locale(self, lang):
        """Shows pages as a user of `lang` (e.g. "ja-JP") would see them:
        navigator.language(s), Intl, and the Accept-Language header."""
        self.send("Emulation.setLocaleOverride", {"locale": lang})
        user_agent = self.send("Browser.getVersion", session=False)["userAgent"]
        self.send("Emulation.setUserAgentOverride",
                  {"userAgent": user_agent, "acceptLanguage": lang})

    @property
    def console(self):
        """The page's console messages and uncaught exceptions so far, one
        string each, for a failing test to print."""
        with self._lock:
            return list(self._console)

    def log_tail(self, lines=40):
        """The end of the browser's own output (its stderr), also after close."""
        if self._log_kept is not None:
            return "".join(self._log_kept[-lines:])
        try:
            with open(self.log_path, errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    # --- Closing ---------------------------------------------------------------

    def close(self):
        """Ends the browser, its helper processes with it, and removes the
        profile. Safe to call more than once, and after a failed start."""
        process = self._process
        if process is not None and process.poll() is None:
            try:
                if self._to_browser is not None and self._closed_reason is None:
                    self.send("Browser.close", session=False, timeout=self.limits["close"])
            except BrowserError:
                pass
            try:
                process.wait(self.limits["close"])
            except subprocess.TimeoutExpired:
                pass
        if process is not None:
            # The renderers and the zygote share the browser's process group.
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(process.pid, sig)
                except ProcessLookupError:
                    break
                if sig == signal.SIGTERM:
                    _wait_group_gone(process.pid, self.limits["close"])
            process.wait()
        for pipe in (self._to_browser, self._from_browser):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass
        if self._reader is not None:
            self._reader.join(self.limits["close"])
        with self._lock:
            self._closed_reason = self._closed_reason or "the browser was closed"
            self._changed.notify_all()
        if self._log_kept is None:
            self._log_kept = self.log_tail(LOG_KEPT).splitlines(keepends=True)
        shutil.rmtree(self._home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def pid(self):
        return self._process.pid if self._process else None


def _wait_group_gone(pgid, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


def _exception_text(details):
    exception = details.get("exception") or {}
    return (exception.get("description") or str(exception.get("value", ""))
            or details.get("text", "exception"))


def _remote_text(remote):
    """A console argument as text: a value as is, an object by its preview."""
    if "value" in remote:
        value = remote["value"]
        return value if isinstance(value, str) else json.dumps(value)
    preview = remote.get("preview")
    if preview and preview.get("type") == "object" and "properties" in preview:
        items = [p.get("value", "?") if preview.get("subtype") == "array"
                 else f"{p['name']}: {p.get('value', '?')}" for p in preview["properties"]]
        more = ", ..." if preview.get("overflow") else ""
        braces = "[]" if preview.get("subtype") == "array" else "{}"
        return f"{braces[0]}{', '.join(items)}{more}{braces[1]}"
    return remote.get("description") or remote.get("type", "?")


def _console_line(method, params):
    if method == "Runtime.consoleAPICalled":
        parts = [_remote_text(arg) for arg in params.get("args", [])]
        return f"console.{params.get('type', 'log')}: {' '.join(parts)}"
    if method == "Runtime.exceptionThrown":
        return f"uncaught: {_exception_text(params.get('exceptionDetails', {}))}"
    return None
