"""GET /status in headless Chromium over the shipped binary and the stand-in:
two accounts, one of them revoked from outside and the other in a flood wait
on searches; the page shows both, the wait's remaining time going down from
one refresh to the next, the cache's figures and the WARNING records. Then an
account still signing in, with what it waits for, beside one serving a video
stream."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import browser
import service

TOKEN = "status-token-29c4"


def account(k, **extra):
    return {"me": {"first_name": ["Ada", "Bob"][k], "id": 100000001 + k},
            "sign_in": {"phone": f"+1555000000{k}", "code": f"2222{k}", "password": None}, **extra}


class StatusPage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-status-page-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        try:
            self.browser = browser.Browser(width=1000, height=900)
        except browser.BrowserUnavailable as error:
            self.skipTest(f"Chromium cannot start here: {error}")
        self.addCleanup(self.browser.close)

    def launch(self, fixture, stdin):
        env = service.environment({"TMPDIR": self.folder, "CHANRELAY_TOKEN": TOKEN},
                                  fixture=service.write_fixture(self.folder, fixture))
        running = service.Service(args=["--accounts", "2", "--cache-ttl", "60"], env=env, cwd=self.folder,
                                  stdin=stdin)
        self.addCleanup(running.stop)
        return running

    def start(self):
        # Account 0 may search once a minute, then waits 600 s (beyond what
        # TDLib holds a query, so it is told at once); account 1's session is
        # ended from outside soon after it is ready.
        fixture = {"accounts": [account(0), account(1, revoke_after_ms=1500)],
                   "channels": {"demo": {"chat_id": -1001000000601, "title": "Demo", "messages": [
                       {"id": 1, "content": {"@type": "messageText", "text": "film https://pan.quark.cn/s/abc"}}]}},
                   "flood_limits": [{"method": "searchChatMessages", "requests": 1, "per_seconds": 60,
                                     "wait_seconds": 600, "account": 0}]}
        typed = os.path.join(self.folder, "stdin.txt")
        with open(typed, "w") as out:
            out.write("+15550000000\n22220\n+15550000001\n22221\n")
        stdin = open(typed)
        self.addCleanup(stdin.close)
        running = self.launch(fixture, stdin)
        deadline = time.time() + 40
        while "account 1: Telegram ended" not in running.stderr():
            self.assertLess(time.time(), deadline, running.stdout() + running.stderr())
            running.get("/health")  # the pool sees an ended session at its next use
            time.sleep(0.1)
        return running

    def test_shows_a_revoked_account_and_a_flood_wait_going_down(self):
        running = self.start()
        for keyword in ("film", "quark"):  # the second search meets account 0's limit
            running.get(f"/?keyword={keyword}&channelUsername=demo&token={TOKEN}")
        running.get(f"/?keyword=film&channelUsername=demo&token={TOKEN}")  # a cache hit
        self.browser.navigate(f"http://127.0.0.1:{running.port}/status?token={TOKEN}")
        self.assertNotIn("token", self.browser.evaluate("location.href"))
        wait = "document.querySelector('.account[data-index=\"0\"] .wait[data-method=\"search\"]')"
        first = int(self.browser.wait_for(f"{wait} && {wait}.dataset.left"))
        refreshes = self.browser.evaluate("Number(document.body.dataset.refreshes)")
        self.assertTrue(540 <= first <= 600, first)
        self.browser.wait_for(f"Number(document.body.dataset.refreshes) > {refreshes} && "
                              f"Number({wait}.dataset.left) < {first}", timeout=15)
        state = self.browser.evaluate("""({
            accounts: [...document.querySelectorAll('.account')].map(a => [a.dataset.index, a.dataset.signedIn]),
            text: document.body.innerText, bar: document.querySelector('.wait .bar-fill').style.width})""")
        self.assertEqual(state["accounts"], [["0", "true"], ["1", "false"]])
        self.assertIn("未登录", state["text"])
        self.assertIn("剩余", state["text"])
        self.assertRegex(state["text"], r"命中率 \d+\.\d%（1 / 3）")
        self.assertIn("WARNING", state["text"])
        self.assertIn("Telegram asks this account to wait 600 s", state["text"])
        self.assertIn("ERROR", state["text"])
        self.browser.screenshot(browser.screenshot_path("status-page.png", self.folder))
        self.assertIsNone(running.process.poll())
        self.assertNotIn("Sanitizer", running.stderr())
        self.assertNotIn("runtime error", running.stderr())

    def test_shows_an_account_waiting_for_its_code_and_an_open_stream(self):
        # Account 1's phone number is typed, its code never: the console
        # stays open, so its sign-in waits. Account 0 serves a video whose
        # parts take far longer than the test.
        size = 4 << 20
        video = {"@type": "video", "duration": 60, "width": 32, "height": 24, "file_name": "v.mp4",
                 "mime_type": "video/mp4", "supports_streaming": True,
                 "video": {"@type": "file", "id": 7, "size": size, "expected_size": size}}
        fixture = {"accounts": [account(0), account(1)],
                   "channels": {"demo": {"chat_id": -1001000000602, "title": "Demo", "messages": [
                       {"id": 1, "content": {"@type": "messageVideo", "video": video, "caption": {
                           "@type": "formattedText", "text": "film", "entities": []}}}]}},
                   "files": {"7": {"size": size, "seed": 7, "part_delay_ms": 60000}}}
        console, typing = os.pipe()
        self.addCleanup(os.close, console)
        self.addCleanup(os.close, typing)
        os.write(typing, b"+15550000000\n22220\n+15550000001\n")
        running = self.launch(fixture, console)
        deadline = time.time() + 30
        while [(a["signed_in"], a["waiting"]) for a in running.get_json("/health")[1].get("accounts", [])] != \
                [(True, None), (False, "code")]:
            self.assertLess(time.time(), deadline, running.stdout() + running.stderr())
            time.sleep(0.1)

        stream = socket.create_connection(("127.0.0.1", running.port), timeout=30)
        self.addCleanup(stream.close)
        stream.sendall(f"GET /video?channelUsername=demo&id=1&token={TOKEN} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = stream.recv(4096)
            self.assertTrue(chunk, head)
            head += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)

        self.browser.navigate(f"http://127.0.0.1:{running.port}/status?token={TOKEN}")
        self.browser.wait_for("document.querySelector('.account[data-index=\"0\"]')?.innerText"
                              ".includes('打开的视频流：1')")
        state = self.browser.evaluate("""[...document.querySelectorAll('.account')].map(a => ({
            index: a.dataset.index, signedIn: a.dataset.signedIn, waiting: a.dataset.waiting || null,
            text: a.innerText}))""")
        self.assertEqual([(a["index"], a["signedIn"], a["waiting"]) for a in state],
                         [("0", "true", None), ("1", "false", "code")])
        self.assertIn("已登录", state[0]["text"])
        self.assertIn("未登录（等待验证码）", state[1]["text"])
        self.assertIn("打开的视频流：0", state[1]["text"])
        self.assertIsNone(running.process.poll())


if __name__ == "__main__":
    unittest.main()
