"""Shared pieces of the load and fault tests.

They run the shipped chanrelay binary on loopback with the stand-in
libtdjson (through tests/e2e/service.py), signed in from a stored session, and
watch the process from outside through /proc: resident memory (VmRSS), open
descriptors and CPU time. wrk drives the HTTP load; a small strict HTTP client
here checks that every answer is well-formed.

CHANRELAY_LOAD_LONG=1 selects the long form (scripts/load): longer runs, more
clients, and the scenarios that must wait out the service's own time limits.
Every figure a test measures is printed as a line starting with "FIGURE" and,
when CHANRELAY_LOAD_REPORT names a file, appended to it as one JSON object a
line.
"""

import base64
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
# The stand-in's byte formula, tests/stand_in_tdjson/generated_bytes.py.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stand_in_tdjson"))
import service  # noqa: E402  (tests/e2e/service.py)

LONG = os.environ.get("CHANRELAY_LOAD_LONG") == "1"
HOST = "127.0.0.1"
FIRST_NAME = "Ada"
MIB = 1 << 20


def pick(short, long):
    """The short-form or the long-form value of a setting."""
    return long if LONG else short


# --- the process, seen through /proc ---------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """User plus system CPU time of the whole process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime (fields 14 and 15)


class Sampler:
    """Samples RSS and descriptors of a process on a thread until stop(); keeps the peaks."""

    def __init__(self, pid, period=0.05):
        self.pid, self.period = pid, period
        self.peak_rss = rss_kib(pid)
        self.peak_fds = fd_count(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.period):
            try:
                self.peak_rss = max(self.peak_rss, rss_kib(self.pid))
                self.peak_fds = max(self.peak_fds, fd_count(self.pid))
            except (FileNotFoundError, ProcessLookupError):
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self


class Prober:
    """While a load runs: once a second, GET /login on a new connection and on
    one kept alive since before the load; keeps how long each took (ms).
    A new connection's time includes the wait to be accepted."""

    def __init__(self, port, period=1.0):
        self.port, self.period = port, period
        self.new_ms, self.kept_ms, self.problems = [], [], []
        self._kept = socket.create_connection((HOST, port), timeout=60)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.period):
            try:
                began = time.time()
                self._kept.sendall(request_bytes("/login", close=False))
                kept, rest = read_answer(self._kept)
                middle = time.time()
                new = fetch(self.port, "/login")
                self.kept_ms.append((middle - began) * 1000)
                self.new_ms.append((time.time() - middle) * 1000)
                if (kept.status, new.status, rest) != (200, 200, b""):
                    self.problems.append((kept.status, new.status, rest))
            except (OSError, AssertionError) as error:
                self.problems.append(repr(error))
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._kept.close()
        return self

    def figures(self):
        return {"login_kept_alive_ms_max": round(max(self.kept_ms or [0]), 1),
                "login_new_connection_ms_max": round(max(self.new_ms or [0]), 1)}


def wait_until(condition, timeout, period=0.1):
    """Polls condition() until it is true or timeout passes; gives its last value."""
    deadline = time.time() + timeout
    value = condition()
    while not value and time.time() < deadline:
        time.sleep(period)
        value = condition()
    return value


# --- the service ---------------------------------------------------------------------------------

def session_string():
    """A stored session as the stand-in writes it after a completed sign-in:
    `1` and the URL-safe base64 of the zlib-compressed td.binlog."""
    state = {"authorized": True, "user_id": 100000001, "first_name": "", "proxies": [], "next_proxy_id": 2}
    binlog = "FAKE-TDJSON td.binlog 1\n" + json.dumps(state) + "\n"
    return "1" + base64.urlsafe_b64encode(zlib.compress(binlog.encode(), 9)).decode().rstrip("=")


def start_service(fixture, folder, stats=False, nofile=None, args=(), extra_env=None):
    """The binary at a free port, signed in from a stored session, with the
    stand-in answering from `fixture`, and with at most `nofile` open
    descriptors (RLIMIT_NOFILE) when given. Its TDLib directories (and so the
    stand-in's file cache) go under folder/tmp."""
    cache = os.path.join(folder, "tmp")
    os.makedirs(cache, exist_ok=True)
    fixture_path = service.write_fixture(folder, fixture)
    work = os.path.join(folder, "work")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, f"{service.CREDENTIALS['API_ID']}_session_0.txt"), "w") as out:
        out.write(session_string())
    extra = {"TMPDIR": cache, **(extra_env or {})}
    if stats:
        extra["FAKE_TDJSON_STATS"] = os.path.join(folder, "stats.json")
    env = service.environment(extra, fixture=fixture_path)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    running = service.Service(args=args, env=env, cwd=work, preexec_fn=None if nofile is None else limit)
    running.pid = running.process.pid
    running.folder, running.cache, running.stats_path = folder, cache, extra.get("FAKE_TDJSON_STATS")
    signed_in = f"当前登录用户: {FIRST_NAME}"
    if not wait_until(lambda: signed_in in running.stdout() or running.process.poll() is not None, 20) \
            or signed_in not in running.stdout():
        out, err = running.stdout(), running.stderr()
        running.stop()
        raise AssertionError(f"the service did not start signed in from its stored session (stdout: "
                             f"{out[-500:]!r}, stderr: {err[-500:]!r})")
    return running


class ServiceTest(unittest.TestCase):
    """A test class whose tests share one service: start() it in setUpClass;
    it is stopped and its folder removed after the last test (or a failed
    setUpClass). After each test the service must still run, with no crash
    report on its stderr."""

    @classmethod
    def start(cls, fixture, prefix, **options):
        """start_service() in a new folder named with prefix; options as there.
        Sets cls.folder, cls.running and cls.port."""
        cls.folder = tempfile.mkdtemp(prefix=prefix)
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.running = start_service(fixture, cls.folder, **options)
        cls.addClassCleanup(cls.running.stop)
        cls.port = cls.running.port

    def tearDown(self):
        assert_alive(self, self.running)
        assert_no_crash_report(self, self.running)


def stats(running):
    """The stand-in's counters (fakeGetStats), read from the file it keeps."""
    for _ in range(50):
        try:
            with open(running.stats_path) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            time.sleep(0.02)
    raise AssertionError("the stand-in's stats file cannot be read")


def cached_bytes(running):
    """Disk space that the files in the service's TDLib directories take now
    (what the stand-in downloaded into its cache)."""
    total = 0
    for root, _, names in os.walk(running.cache):
        for name in names:
            if name in ("td.binlog",) or name.endswith(".fake-new"):
                continue
            try:
                total += os.stat(os.path.join(root, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def assert_alive(test, running):
    test.assertIsNone(running.process.poll(), f"the service ended:\n{running.stderr()[-2000:]}")


def assert_no_crash_report(test, running):
    err = running.stderr()
    for marker in ("AddressSanitizer", "runtime error:", "terminate called", "Segmentation fault", "Aborted"):
        test.assertNotIn(marker, err)


# --- a strict HTTP client --------------------------------------------------------------------------

STATUS_LINE = re.compile(rb"HTTP/1\.1 (\d{3}) [^\r\n]*")


class Malformed(AssertionError):
    pass


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())


def read_answer(sock, buffer=b"", head_only=False):
    """Reads one HTTP/1.1 answer from sock and checks its form: the status line,
    header lines, exactly one Content-Length, and a body of exactly that length.
    Gives (Answer, bytes read beyond it)."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise Malformed(f"connection closed inside the header: {buffer[:200]!r}")
        buffer += chunk
        if len(buffer) > 64 * 1024:
            raise Malformed("header longer than 64 KiB")
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    match = STATUS_LINE.fullmatch(lines[0])
    if not match:
        raise Malformed(f"bad status line {lines[0]!r}")
    headers = {}
    lengths = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not name or name != name.strip() or re.search(rb"[\x00-\x1f\x7f]", line):
            raise Malformed(f"bad header line {line!r}")
        key = name.decode("latin-1").lower()
        headers[key] = value.strip().decode("latin-1")
        if key == "content-length":
            lengths.append(headers[key])
        if key == "transfer-encoding":
            raise Malformed("a chunked answer; every answer of this service has a Content-Length")
    if len(lengths) != 1 or not lengths[0].isdigit():
        raise Malformed(f"Content-Length {lengths!r}")
    length = 0 if head_only else int(lengths[0])
    while len(rest) < length:
        chunk = sock.recv(min(1 << 20, length - len(rest)) if length - len(rest) > 65536 else 65536)
        if not chunk:
            raise Malformed(f"body ended after {len(rest)} of {length} bytes")
        rest += chunk
    return Answer(int(match.group(1)), headers, rest[:length]), rest[length:]


def request_bytes(target, headers=None, close=True):
    lines = [f"GET {target} HTTP/1.1", f"Host: {HOST}"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def fetch(port, target, headers=None, timeout=60):
    """One request on its own connection; the well-formed answer. After it the
    server must close the connection with nothing more sent."""
    with socket.create_connection((HOST, port), timeout=timeout) as sock:
        sock.sendall(request_bytes(target, headers))
        answer, extra = read_answer(sock)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            extra += chunk
        if extra:
            raise Malformed(f"{len(extra)} bytes after the body: {extra[:100]!r}")
        return answer


def fetch_keep_alive(port, targets, timeout=60):
    """Several requests one after the other on one kept-alive connection."""
    answers = []
    with socket.create_connection((HOST, port), timeout=timeout) as sock:
        rest = b""
        for target in targets:
            sock.sendall(request_bytes(target, close=False))
            answer, rest = read_answer(sock, rest)
            answers.append(answer)
        if rest:
            raise Malformed(f"{len(rest)} stray bytes after the last answer")
    return answers


# --- wrk -----------------------------------------------------------------------------------------

WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check.lua")


def have_wrk():
    return shutil.which("wrk") is not None


def run_wrk(url, expected_body_file, connections, seconds, threads=2, timeout_s=30):
    """wrk against url; every answer must be status 200 with exactly the body in
    expected_body_file (checked by check.lua). Gives wrk's figures."""
    report = tempfile.NamedTemporaryFile(prefix="chanrelay-wrk-", suffix=".json", delete=False)
    report.close()
    command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--timeout", f"{timeout_s}s",
               "-s", WRK_SCRIPT, url, "--", expected_body_file, report.name]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + timeout_s + 30)
    try:
        if done.returncode != 0:
            raise AssertionError(f"wrk failed ({done.returncode}): {done.stderr}{done.stdout}")
        with open(report.name) as f:
            figures = json.load(f)
    finally:
        os.unlink(report.name)
    figures["wrk_output"] = done.stdout
    return figures


# --- figures -------------------------------------------------------------------------------------

def figure(scenario, **values):
    """Prints one line of figures and appends it to CHANRELAY_LOAD_REPORT."""
    shown = " ".join(f"{k}={v}" for k, v in values.items())
    print(f"FIGURE {scenario}: {shown}", flush=True)
    path = os.environ.get("CHANRELAY_LOAD_REPORT")
    if path:
        with open(path, "a") as out:
            out.write(json.dumps({"scenario": scenario, "long": LONG, **values}, ensure_ascii=False) + "\n")


def mib(kib):
    return round(kib / 1024, 1)


def rss_bound_kib(idle_kib):
    """How far resident memory may stay above idle once a load is over:
    twice the idle level plus 20 MiB."""
    return 2 * idle_kib + 20 * 1024


def settle_and_measure(test, running, idle_fds, idle_rss, scenario, sampler=None, settle=15, check_rss=True):
    """After a load: waits for the descriptors to come back to their idle count
    and (with check_rss) for RSS to come back near idle, and prints the
    figures."""
    fds_back = wait_until(lambda: fd_count(running.pid) <= idle_fds, settle)
    rss_back = wait_until(lambda: rss_kib(running.pid) <= rss_bound_kib(idle_rss), 5 if check_rss else 0)
    after_fds, after_rss = fd_count(running.pid), rss_kib(running.pid)
    values = {"rss_idle_mib": mib(idle_rss)}
    if sampler is not None:
        values["rss_peak_mib"] = mib(sampler.peak_rss)
    values["rss_after_mib"] = mib(after_rss)
    values["fds_idle"] = idle_fds
    if sampler is not None:
        values["fds_peak"] = sampler.peak_fds
    values["fds_after"] = after_fds
    figure(scenario + " resources", **values)
    test.assertTrue(fds_back, f"{after_fds} descriptors open after the load, {idle_fds} at idle:\n"
                              + "\n".join(sorted(descriptor_targets(running.pid))))
    if check_rss:
        test.assertTrue(rss_back, f"RSS {mib(after_rss)} MiB after the load, {mib(idle_rss)} MiB at idle "
                                  f"(bound {mib(rss_bound_kib(idle_rss))} MiB)")
    return after_rss


def descriptor_targets(pid):
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(f"{fd} -> {os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return targets
