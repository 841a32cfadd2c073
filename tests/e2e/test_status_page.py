"""GET /status in headless Chromium over the shipped binary and the stand-in:
two accounts, one of them revoked from outside and the other in a flood wait
on searches; the page shows both, the wait's remaining time going down from
one refresh to the next, the cache's figures and the WARNING records."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import browser
import service

TOKEN = "status-token-29c4"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCREENSHOT = os.path.join(ROOT, "docs", "status-page.png")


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
        env = service.environment({"TMPDIR": self.folder, "CHANRELAY_TOKEN": TOKEN},
                                  fixture=service.write_fixture(self.folder, fixture))
        running = service.Service(args=["--accounts", "2", "--cache-ttl", "60"], env=env, cwd=self.folder,
                                  stdin=stdin)
        self.addCleanup(running.stop)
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
        self.browser.screenshot(SCREENSHOT)
        self.assertIsNone(running.process.poll())
        self.assertNotIn("Sanitizer", running.stderr())
        self.assertNotIn("runtime error", running.stderr())


if __name__ == "__main__":
    unittest.main()
