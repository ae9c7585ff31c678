#!/usr/bin/env python3
"""Serves a folder to a browser on this machine only, as the web page needs it.

The page's pthreads build uses SharedArrayBuffer, which a browser allows only
to a cross-origin isolated page: every response carries COOP/COEP. Nothing is
cached, so a rebuilt .wasm is always the one loaded.

    python3 scripts/serve_web.py DIR [--port N]     (N = 0, the default: a free port)

As a module:

    with StaticServer(folder) as server:
        browser.navigate(server.url + "index.html")
"""
import argparse
import functools
import http.server
import sys
import threading
from pathlib import Path

# What the browser must be told, whatever mimetypes on this machine says:
# a .wasm served as anything else cannot be compiled while streaming, and a
# script with a wrong type is refused.
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".wasm": "application/wasm",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".txt": "text/plain; charset=utf-8",
}

# Sent with every response, errors included.
RESPONSE_HEADERS = {
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Embedder-Policy": "require-corp",
    "Cache-Control": "no-store",
}

HOST = "127.0.0.1"


class _Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, **CONTENT_TYPES}
    quiet = True

    def end_headers(self):
        for name, value in RESPONSE_HEADERS.items():
            self.send_header(name, value)
        super().end_headers()

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if not self.quiet:
            super().log_message(format, *args)


class StaticServer:
    """A folder served over HTTP on 127.0.0.1, in a thread of its own."""

    def __init__(self, folder, port=0, quiet=True):
        folder = Path(folder).resolve()
        if not folder.is_dir():
            raise FileNotFoundError(f"no folder {folder}")
        self.folder = folder
        handler = functools.partial(
            type("Handler", (_Handler,), {"quiet": quiet}), directory=str(folder))
        self._server = http.server.ThreadingHTTPServer((HOST, port), handler)
        self._server.daemon_threads = True
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def origin(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def url(self):
        return self.origin + "/"

    def start(self):
        self._thread = threading.Thread(
            target=self._server.serve_forever, name="serve_web", daemon=True)
        self._thread.start()
        return self.url

    def serve(self):
        """Serves in this thread until Ctrl-C."""
        try:
            self._server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            self._server.server_close()

    def stop(self):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.server_close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="the folder to serve")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    parser.add_argument("--quiet", action="store_true", help="no line per request")
    args = parser.parse_args(argv)
    try:
        server = StaticServer(args.folder, args.port, quiet=args.quiet)
    except (FileNotFoundError, OSError) as error:
        print(f"serve_web: {error}", file=sys.stderr)
        return 1
    print(f"Serving {server.folder} at {server.url}", flush=True)
    server.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
