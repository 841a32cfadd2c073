"""Headless Chromium driven over the DevTools protocol, for tests of pages.

The browser talks the protocol on a pipe (--remote-debugging-pipe: it reads
commands from descriptor 3 and writes answers and events to descriptor 4,
each message ending with a NUL byte), so no port is opened for it. It runs
with a fresh profile and without any of its own network traffic; the tests
only ever point it at the service on loopback.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--no-default-browser-check", "--mute-audio",
         "--disable-client-side-phishing-detection", "--disable-domain-reliability", "--no-pings",
         "--disable-breakpad", "--no-proxy-server", "--disable-features=Translate,MediaRouter,OptimizationHints",
         # No name resolves, so nothing but an address literal (the service on
         # loopback) can be reached.
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--remote-debugging-pipe"]


def screenshot_path(name, folder):
    """Where a page test puts its screenshot: docs/NAME, shown by the README,
    when CHANRELAY_SCREENSHOTS is set (to renew them), else FOLDER/NAME, so
    that a test run leaves the checkout as it was."""
    if os.environ.get("CHANRELAY_SCREENSHOTS"):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        return os.path.join(root, "docs", name)
    return os.path.join(folder, name)


def executable():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class BrowserUnavailable(Exception):
    """Chromium is not installed or does not start here."""


class Browser:
    def __init__(self, width=900, height=1000, timeout=60):
        program = executable()
        if not program:
            raise BrowserUnavailable("chromium is not installed")
        self.profile = tempfile.mkdtemp(prefix="chanrelay-chromium-")
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()

        def on_descriptors_3_and_4():
            # Out of the way first, since the pipes may have been given 3 or 4.
            high_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
            high_write = fcntl.fcntl(answers_write, fcntl.F_DUPFD, 10)
            os.dup2(high_read, 3)
            os.dup2(high_write, 4)

        self._log = open(os.path.join(self.profile, "chromium.log"), "w")
        self.process = subprocess.Popen(
            # Chromium's sandbox cannot run as root; as any other user it stays on.
            [program, *FLAGS, *(["--no-sandbox"] if os.geteuid() == 0 else []), f"--user-data-dir={self.profile}", f"--window-size={width},{height}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log, close_fds=False,
            preexec_fn=on_descriptors_3_and_4)
        os.close(commands_read)
        os.close(answers_write)
        self._buffer = b""
        self._last_id = 0
        self.events = []
        self.session = None
        try:
            target = self.command("Target.createTarget", {"url": "about:blank"}, timeout=timeout)["targetId"]
            self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True},
                                        timeout=timeout)["sessionId"]
            self.command("Page.enable")
        except Exception as error:
            self.close()
            raise BrowserUnavailable(f"chromium did not start: {error}") from error

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.time()
            if left <= 0 or self.process.poll() is not None:
                raise TimeoutError("no answer from chromium")
            ready, _, _ = select.select([self._answers], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(self._answers, 1 << 20)
                if not chunk:
                    raise TimeoutError("chromium closed its pipe")
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def command(self, method, params=None, timeout=30):
        self._last_id += 1
        message = {"id": self._last_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._last_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)

    def navigate(self, url, timeout=30):
        """Opens the page and waits for its load event."""
        self.events.clear()
        self.command("Page.navigate", {"url": url})
        deadline = time.time() + timeout
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            self.events.append(self._read_message(deadline))

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30):
        """Waits until the expression is truthy in the page; gives its value."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"{expression} never held")

    def screenshot(self, path):
        data = self.command("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        return path

    def close(self):
        if self.process.poll() is None:
            try:
                os.write(self._commands, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for fd in (self._commands, self._answers):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
