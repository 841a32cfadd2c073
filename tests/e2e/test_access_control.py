"""CHANRELAY_TOKEN and --host on the shipped binary: with a token every
route but /health answers 401 to a request without it and does nothing else;
curl gets through with the token as a Bearer header or a query parameter;
the token never shows in the output. --host picks the listening address."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import service

PHONE, CODE = "+15550000000", "22222"
TOKEN = "tok-3f9c2a71d0e4b658"
GUARDED = ["/?keyword=film&channelUsername=demo", "/video?id=21&channelUsername=demo",
           "/down?id=21&channelUsername=demo", "/login", "/login/qr", "/metrics"]
FIXTURE = {
    "me": {"first_name": "Ada"},
    "sign_in": {"phone": PHONE, "code": CODE, "password": None},
    "channels": {"demo": {"chat_id": -1001000000001, "title": "Demo", "messages": [
        {"id": 5, "content": {"@type": "messageText", "text": "film https://pan.quark.cn/s/abc"}}]}},
}


def curl(url, *args):
    """Status and body of one GET with curl."""
    done = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", *args, url],
                          capture_output=True, timeout=60, check=True)
    body, _, status = done.stdout.rpartition(b"\n")
    return int(status), body


@unittest.skipUnless(shutil.which("curl"), "curl is needed")
class Token(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-token-")
        cls.stats = os.path.join(cls.folder, "stats.json")
        fixture = service.write_fixture(cls.folder, FIXTURE)
        env = service.environment({"TMPDIR": cls.folder, "CHANRELAY_TOKEN": TOKEN, "FAKE_TDJSON_STATS": cls.stats},
                                  fixture=fixture)
        cls.running = service.Service(env=env, cwd=cls.folder, stdin=subprocess.PIPE)
        cls.running.process.stdin.write(f"{PHONE}\n{CODE}\n".encode())
        cls.running.process.stdin.flush()
        cls.running.wait_for_stdout("会话信息已保存", timeout=60)
        cls.base = f"http://127.0.0.1:{cls.running.port}"

    @classmethod
    def tearDownClass(cls):
        cls.running.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def telegram_requests(self):
        time.sleep(0.3)  # the stand-in rewrites its statistics after each request
        with open(self.stats) as f:
            return sum(json.load(f)["requests"].values())

    def test_without_the_token_nothing_happens(self):
        requests_before = self.telegram_requests()
        printed_before = self.running.stdout()
        for target in GUARDED:
            for how, args in [("no token", []), ("wrong header", ["-H", "Authorization: Bearer wrong"]),
                              ("other scheme", ["-H", f"Authorization: Basic {TOKEN}"]),
                              ("header without scheme", ["-H", f"Authorization: {TOKEN}"]),
                              ("token as a header of its own", ["-H", f"token: {TOKEN}"])]:
                with self.subTest(target=target, how=how):
                    status, body = curl(self.base + target, *args)
                    self.assertEqual(status, 401)
                    self.assertEqual(list(json.loads(body)), ["error"])
            separator = "&" if "?" in target else "?"
            with self.subTest(target=target, how="wrong query token"):
                self.assertEqual(curl(f"{self.base}{target}{separator}token=wrong")[0], 401)
        self.assertEqual(self.telegram_requests(), requests_before, "a refused request reached Telegram")
        self.assertEqual(self.running.stdout(), printed_before, "a refused /login printed the user")

    def test_with_the_token_as_header_or_parameter(self):
        for how, suffix, args in [("bearer header", "", ["-H", f"Authorization: Bearer {TOKEN}"]),
                                  ("query parameter", f"token={TOKEN}", [])]:
            with self.subTest(how=how):
                status, body = curl(self.base + "/login" + ("?" + suffix if suffix else ""), *args)
                self.assertEqual((status, body.decode()), (200, "已登录"))
                search = "/?keyword=film&channelUsername=demo" + ("&" + suffix if suffix else "")
                status, body = curl(self.base + search, *args)
                self.assertEqual(status, 200)
                self.assertIn("pan.quark.cn/s/abc", body.decode())
                self.assertEqual(curl(self.base + "/metrics" + ("?" + suffix if suffix else ""), *args)[0], 200)

    def test_health_needs_no_token(self):
        status, body = curl(self.base + "/health")
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(body)["signed_in"])

    def test_the_token_is_never_written_out(self):
        curl(f"{self.base}/?keyword=film&channelUsername=demo&token={TOKEN}")
        curl(f"{self.base}/video?id=99&channelUsername=demo&token={TOKEN}")
        curl(f"{self.base}/login?token=wrong-{TOKEN}")
        curl(self.base + "/login", "-H", f"Authorization: Bearer {TOKEN}")
        self.assertNotIn(TOKEN, self.running.stdout() + self.running.stderr())


def reachable(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family) as probe:
        probe.settimeout(2)
        try:
            probe.connect((address, port))
            return True
        except OSError:
            return False


class ListeningAddress(unittest.TestCase):
    def test_host_option(self):
        # 127.0.0.2 is on the loopback interface too, so it tells "every IPv4
        # interface" from "127.0.0.1 alone".
        cases = [((), {"127.0.0.1": True, "127.0.0.2": True, "::1": False}),
                 (("--host", "0.0.0.0"), {"127.0.0.1": True, "127.0.0.2": True, "::1": False}),
                 (("--host", "127.0.0.1"), {"127.0.0.1": True, "127.0.0.2": False, "::1": False}),
                 (("--host", "::"), {"::1": True, "127.0.0.1": True, "127.0.0.2": True})]
        for args, expected in cases:
            with self.subTest(args=args), service.Service(args=args) as running:
                for address, answers in expected.items():
                    self.assertEqual(reachable(address, running.port), answers, address)
                if expected["::1"]:
                    with socket.create_connection(("::1", running.port), timeout=5) as connection:
                        connection.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        self.assertTrue(connection.recv(100).startswith(b"HTTP/1.1 404"))

    def test_host_that_is_not_an_address(self):
        for host in ("localhost", "256.1.1.1", ""):
            with self.subTest(host=host):
                done = service.run(["--host", host])
                self.assertEqual(done.returncode, 2)
                self.assertIn("--host", done.stderr)
                self.assertEqual(done.stdout, "")

    def test_host_whose_address_is_not_here(self):
        done = service.run(["--host", "192.0.2.1", "--port", str(service.free_port())])
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot listen at 192.0.2.1", done.stderr)


if __name__ == "__main__":
    unittest.main()
