"""Runs the shipped chanrelay binary for end-to-end tests.

The binary is the one CTest names in CHANRELAY_BINARY. The stand-in libtdjson
from the build tree is swapped in for the real one through LD_LIBRARY_PATH, so
the very binary that ships talks to it; without a fixture it knows no
channels and is not signed in.
"""

import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BINARY = os.environ.get("CHANRELAY_BINARY", "chanrelay")
BUILD_DIR = os.environ.get("CHANRELAY_BUILD_DIR", "")
FAKE_TDJSON_DIR = os.path.join(BUILD_DIR, "tests", "stand_in_tdjson", "lib")
# LD_PRELOAD it for a disk whose fsync is slow (see tests/slow_disk).
SLOW_FSYNC = os.path.join(BUILD_DIR, "tests", "slow_disk", "libslow_fsync.so")
CREDENTIALS = {"API_ID": "12345", "API_HASH": "0123456789abcdef0123456789abcdef"}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(extra=None, fixture=None):
    env = {k: v for k, v in os.environ.items() if k not in ("API_ID", "API_HASH")}
    env.update(CREDENTIALS)
    env["LD_LIBRARY_PATH"] = FAKE_TDJSON_DIR
    if fixture is not None:
        env["FAKE_TDJSON_FIXTURE"] = fixture
    env.update(extra or {})
    return env


def run(args, env=None, timeout=20, cwd=None):
    """Runs the binary to its end; gives the CompletedProcess."""
    return subprocess.run([BINARY, *args], env=env or environment(), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def write_fixture(folder, fixture):
    path = os.path.join(folder, "fixture.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(fixture, out, ensure_ascii=False)
    return path


class Service:
    """The binary serving at a free port until stop()."""

    def __init__(self, args=(), env=None, cwd=None, port=None, stdin=subprocess.DEVNULL, preexec_fn=None):
        given = free_port() if port is None else port
        self.port = 9999 if given == 0 else given  # --port 0 listens at 9999
        self.cwd = cwd or tempfile.mkdtemp(prefix="chanrelay-e2e-")
        self.stdout_path = os.path.join(self.cwd, "stdout.txt")
        self.stderr_path = os.path.join(self.cwd, "stderr.txt")
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        self.process = subprocess.Popen([BINARY, "--port", str(given), *args], env=env or environment(),
                                        cwd=self.cwd, stdin=stdin, stdout=self._out, stderr=self._err,
                                        preexec_fn=preexec_fn)
        self.wait_listening()

    def wait_listening(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"service ended with {self.process.returncode}: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not start listening")

    def get(self, target, headers=None, method="GET", timeout=30):
        """Gives (status, headers, body bytes)."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{target}", headers=headers or {},
                                         method=method)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def get_json(self, target):
        status, _, body = self.get(target)
        return status, json.loads(body)

    def stdout(self):
        if not self._out.closed:
            self._out.flush()
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_stdout(self, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stdout():
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never appeared on stdout:\n{self.stdout()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
