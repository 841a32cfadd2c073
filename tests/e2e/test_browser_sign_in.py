"""GET /login/qr in headless Chromium: the page shows the pending QR code
(decoded off a screenshot with zbarimg and compared with the link GET /login
gives), follows the renewed code without being reloaded, and says 已登录 once
the stand-in confirms the sign-in."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import browser
import service

PHONE, CODE = "+15550000000", "22222"
TOKEN = "page-token-7f3a"
STATE = "document.getElementById('sign-in').dataset.state"
SHOWN_LINK = "(document.querySelector('#sign-in code') || {}).textContent"


def zbarimg(image):
    """The texts of the codes found in the image, or [] when there is none."""
    found = subprocess.run(["zbarimg", "--quiet", "--raw", image], capture_output=True, text=True, timeout=60)
    if found.returncode == 4:  # zbarimg: no code in the image
        return []
    found.check_returncode()
    return found.stdout.splitlines()


@unittest.skipUnless(shutil.which("zbarimg"), "zbarimg (zbar-tools) is needed")
class BrowserSignIn(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-browser-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        try:
            self.browser = browser.Browser()
        except browser.BrowserUnavailable as error:
            self.skipTest(f"Chromium cannot start here: {error}")
        self.addCleanup(self.browser.close)

    def start(self, args, extra_env, qr=None):
        sign_in = {"phone": PHONE, "code": CODE, "password": None}
        if qr:
            sign_in["qr"] = qr
        fixture = service.write_fixture(self.folder, {"me": {"first_name": "Ada"}, "sign_in": sign_in})
        env = service.environment({"TMPDIR": self.folder, **extra_env}, fixture=fixture)
        running = service.Service(args=args, env=env, cwd=self.folder)
        self.addCleanup(running.stop)
        return running

    def pending_link(self, running):
        status, _, body = running.get(f"/login?token={TOKEN}")
        self.assertEqual(status, 200)
        return body.decode()

    def decode_page(self, running):
        """The code on the screen while GET /login gives the same link before and after the screenshot."""
        for _ in range(5):
            before = self.pending_link(running)
            image = self.browser.screenshot(os.path.join(self.folder, f"page-{time.time():.3f}.png"))
            after = self.pending_link(running)
            if before == after:
                self.assertEqual(zbarimg(image), [before])
                self.assertEqual(self.browser.evaluate(SHOWN_LINK), before)
                return before
        self.fail("the pending link kept changing")

    def test_follows_renewed_codes_and_then_says_signed_in(self):
        # Code 1 is renewed after 10 s; code 2 is confirmed 8 s after it shows.
        running = self.start(["--qr"], {"CHANRELAY_TOKEN": TOKEN},
                             qr={"confirm_on_link": 2, "confirm_after_ms": 8000, "renew_after_ms": 10000})
        running.wait_for_stdout("二维码链接为：")
        self.browser.navigate(f"http://127.0.0.1:{running.port}/login/qr?token={TOKEN}")
        self.browser.evaluate("window.loadedOnce = true")
        self.assertEqual(self.browser.evaluate(STATE), "pending")
        first = self.decode_page(running)
        self.assertTrue(first.startswith("tg://login?token="), first)

        self.browser.wait_for(f"{STATE} === 'pending' && {SHOWN_LINK} !== {first!r}", timeout=30)
        second = self.decode_page(running)
        self.assertNotEqual(second, first)

        self.browser.wait_for(f"{STATE} === 'signed-in'", timeout=40)
        self.assertIn("会话信息已保存", running.stdout())
        self.assertTrue(self.browser.evaluate("window.loadedOnce === true"), "the page was reloaded")
        self.assertIn("已登录", self.browser.evaluate("document.body.innerText"))
        image = self.browser.screenshot(os.path.join(self.folder, "signed-in.png"))
        self.assertEqual(zbarimg(image), [])
        self.assertNotIn(TOKEN, running.stdout() + running.stderr())

    def test_says_when_no_qr_sign_in_is_pending(self):
        running = self.start([], {})  # console sign-in, with nothing typed
        self.browser.navigate(f"http://127.0.0.1:{running.port}/login/qr")
        self.assertEqual(self.browser.evaluate(STATE), "none")
        self.assertIn("No QR sign-in is pending", self.browser.evaluate("document.body.innerText"))
        self.assertEqual(zbarimg(self.browser.screenshot(os.path.join(self.folder, "none.png"))), [])


if __name__ == "__main__":
    unittest.main()
