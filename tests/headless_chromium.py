"""Headless Chromium for the browser tests and the browser benchmark: the
project folder served over HTTP on loopback (web/ and docs/benchmark/ as
they are in the work tree, and a folder of streams under /streams/), and a
Chromium driven through Debian's chromedriver with Selenium. Nothing is
downloaded: without the system's browser, its driver, Selenium or a built
web/rundle.wasm, ``missing()`` says what is missing and the callers skip."""

from __future__ import annotations

import functools
import http.server
import os
import shutil
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

PROJECT_ROOT = Path(__file__).resolve().parent.parent
WASM = PROJECT_ROOT / "web" / "rundle.wasm"
BROWSERS = ("chromium", "chromium-browser", "google-chrome")
DRIVER = "chromedriver"


def browser_path() -> str | None:
    for name in BROWSERS:
        found = shutil.which(name)
        if found:
            return found
    return None


def missing() -> str | None:
    """Why the browser tests cannot run here, or None when they can."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return "they test the WebAssembly build, not the sanitizer's native one"
    if browser_path() is None:
        return "no Chromium found (Debian's chromium package)"
    if shutil.which(DRIVER) is None:
        return "no chromedriver found (Debian's chromium-driver package)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium is not installed (the test extra)"
    if not WASM.is_file():
        return "web/rundle.wasm is not built (bash scripts/wasm.sh)"
    return None


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Files of the project folder, and of the streams folder under
    /streams/; .wasm and .mjs with the types browsers require."""

    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript",
                      ".mjs": "text/javascript"}
    streams: Path

    def translate_path(self, path: str) -> str:
        if path.startswith("/streams/"):
            name = Path(path.split("?", 1)[0]).name
            return str(self.streams / name)
        return super().translate_path(path)

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


@contextmanager
def served(streams: Path) -> Iterator[str]:
    """The project folder at the URL given, `streams` under /streams/."""
    handler = functools.partial(type("Handler", (_Handler,), {"streams": streams}),
                                directory=str(PROJECT_ROOT))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@contextmanager
def chromium(width: int = 1200, height: int = 800) -> Iterator[object]:
    """A headless Chromium window of `width` x `height` CSS pixels at a
    device pixel ratio of 1, through Selenium and the system's driver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = browser_path()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", f"--window-size={width},{height}",
                     "--force-device-scale-factor=1", "--js-flags=--max-old-space-size=4096"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(shutil.which(DRIVER)), options=options)
    driver.set_script_timeout(300)
    try:
        yield driver
    finally:
        driver.quit()
