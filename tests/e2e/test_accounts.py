"""Several accounts behind the shipped binary (--accounts), against the
stand-in's accounts and per-account flood limits: sign-in of each account by
console and by QR code, one of them failing, sessions reloaded at the next
start, a flood wait on one account served by another, and every account
waiting failing fast."""

import json
import os
import re
import socket
import subprocess
import time
import unittest

import service
from test_telegram_conditions import ConditionCase

NAMES = ["Ada", "Bob", "Cy"]
CHANNEL_ID = -1001000000001


def phone(k):
    return f"+1555000000{k}"


def code(k):
    return f"2222{k}"


def account(k, qr=None):
    sign_in = {"phone": phone(k), "code": code(k), "password": None}
    if qr:
        sign_in["qr"] = qr
    return {"me": {"first_name": NAMES[k], "id": 100000001 + k}, "sign_in": sign_in}


def demo_channel():
    return {"chat_id": CHANNEL_ID, "title": "t", "messages": [
        {"id": 1, "content": {"@type": "messageText", "text": "film https://pan.quark.cn/s/abc"}}]}


SERVED = "demo$$$https://pan.quark.cn/s/abc$$ "


def session_file(k):
    return f"12345_session_{k}.txt"


class AccountsCase(ConditionCase):
    """The service in the test's folder, by default with three accounts and
    no console input."""

    def start(self, data, typed=(), args=("--accounts", "3")):
        return super().start(data, typed, args)

    def wait_until(self, running, done, what, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if done():
                return
            time.sleep(0.05)
        self.fail(f"{what} never happened:\n{running.stdout()}\n{running.stderr()}")

    def health_accounts(self, running):
        return running.get_json("/health")[1].get("accounts", [])

    def joined(self, running, count):
        """Whether `count` accounts serve (every configured one is listed, joined or not)."""
        return [a["signed_in"] for a in self.health_accounts(running)] == [True] * count

    def stats(self):
        for _ in range(50):
            try:
                with open(self.stats_path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                time.sleep(0.05)
        raise AssertionError("the stand-in's stats cannot be read")

    def search(self, running):
        started = time.monotonic()
        # One post is asked for and found: each search is one Telegram call.
        status, body = running.get_json("/?keyword=film&channelUsername=demo&count=1")
        self.assertEqual(status, 200)
        return body["results"], time.monotonic() - started


class ConsoleAccounts(AccountsCase):
    data = {"accounts": [account(0), account(1), account(2)], "channels": {"demo": demo_channel()}}

    def test_each_account_signs_in_in_turn_and_a_failing_one_is_left_out(self):
        # Account 2's code is wrong, then the input ends.
        running = self.start(self.data, typed=(phone(0), code(0), phone(1), code(1), phone(2), "99999"))
        self.wait_until(running, lambda: "account 2: the sign-in failed" in running.stderr(), "account 2's failure")
        out = running.stdout()
        self.assertTrue(out.startswith("重新授权\n"), out)
        self.assertIn(f": 会话信息已保存: {session_file(0)}\naccount 1: 重新授权\n"
                      "account 1: Enter your phone number", out)
        self.assertIn(f": account 1: 会话信息已保存: {session_file(1)}\naccount 2: 重新授权\n", out)
        self.assertIn("account 2: Telegram did not accept that: PHONE_CODE_INVALID", out)
        self.assertNotIn("account 0:", out)
        self.assertRegex(running.stderr(), r"ERROR - account 2: the sign-in failed: .+; the service goes on without this account")
        for k in (0, 1):
            self.assertTrue(os.path.exists(os.path.join(self.folder, session_file(k))), k)
        self.assertFalse(os.path.exists(os.path.join(self.folder, session_file(2))))
        self.assertIsNone(running.process.poll())
        # Two accounts serve; each signed in as itself.
        # Every configured account is told of; the failed one signs in no more.
        accounts = self.health_accounts(running)
        self.assertEqual([(a["index"], a["signed_in"], a["connected"], a["waiting"]) for a in accounts],
                         [(0, True, True, None), (1, True, True, None), (2, False, False, None)])
        self.assertEqual(running.get("/login")[2].decode(), "已登录")
        by_account = self.stats()["accounts"]
        self.assertEqual([len(a["signed_in_clients"]) > 0 for a in by_account], [True, True, False])
        self.assertEqual(self.search(running)[0], [SERVED])
        running.stop()

        # The next start loads both sessions and tries account 2 anew.
        running = self.start(self.data, typed=())
        self.wait_until(running, lambda: "account 2: the sign-in failed" in running.stderr(), "account 2's failure")
        out = running.stdout()
        self.assertTrue(out.startswith(f"会话信息已加载: {session_file(0)}\n当前登录用户: Ada\n"), out)
        self.assertIn(f"account 1: 会话信息已加载: {session_file(1)}\naccount 1: 当前登录用户: Bob\n", out)
        self.assertEqual([(a["index"], a["signed_in"]) for a in self.health_accounts(running)],
                         [(0, True), (1, True), (2, False)])

    def test_account_counts_outside_one_to_sixteen_are_usage_errors(self):
        for value in ("0", "17", "-1", "x", ""):
            with self.subTest(value=value):
                result = service.run(["--accounts", value])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith("Usage: chanrelay"), result.stderr)
                self.assertIn("--accounts", result.stderr)


class QrAccounts(AccountsCase):
    def test_qr_codes_sign_in_each_account_and_the_page_names_it(self):
        data = {"accounts": [account(0, {"confirm_on_link": 1, "confirm_after_ms": 300, "renew_after_ms": 30000}),
                             account(1, {"confirm_on_link": 2, "confirm_after_ms": 300, "renew_after_ms": 1500}),
                             account(2, {"confirm_on_link": None, "confirm_after_ms": 300, "renew_after_ms": 400})],
                "channels": {"demo": demo_channel()}}
        running = self.start(data, args=("--qr", "--accounts", "3"))
        # While account 1's code waits, the page shows it and names the account.
        pages = []

        def account_1_pending():
            pages.append(running.get("/login/qr")[2].decode())
            return 'data-account="1"' in pages[-1]

        self.wait_until(running, account_1_pending, "account 1's pending code")
        self.assertIn('data-state="pending"', pages[-1])
        link = re.findall(r"account 1: 二维码链接为：(\S+)\n", running.stdout())[-1]
        self.assertIn(link.replace("&", "&amp;"), pages[-1])
        self.wait_until(running, lambda: "account 2: the sign-in failed" in running.stderr(), "account 2's failure")
        out = running.stdout()
        self.assertIn(f"\n会话信息已保存: {session_file(0)}\n", out)
        self.assertEqual(out.count("account 1: 扫码等待失败，重新生成二维码: "), 1, out)
        self.assertIn(f"account 1: 会话信息已保存: {session_file(1)}\n", out)
        self.assertEqual(out.count("account 2: 扫码等待失败，重新生成二维码: "), 3, out)
        self.assertNotIn("超过最大重试次数", out)
        self.assertRegex(running.stderr(), r"ERROR - account 2: the sign-in failed: no QR code was scanned in 3 tries")
        self.assertIsNone(running.process.poll())
        self.assertEqual([(a["index"], a["signed_in"], a["waiting"]) for a in self.health_accounts(running)],
                         [(0, True, None), (1, True, None), (2, False, None)])
        self.assertIn('data-state="signed-in"', running.get("/login/qr")[2].decode())
        running.stop()

        # Accounts 0 and 1 from their files, account 2 waiting for its scan:
        # /health tells all three, the pending one with what it waits for.
        running = self.start(data, args=("--qr", "--accounts", "3"))
        seen = []

        def account_2_pending():
            status, body = running.get_json("/health")
            seen.append((status, [(a["index"], a["signed_in"], a["waiting"]) for a in body.get("accounts", [])]))
            return seen[-1][1][2:] == [(2, False, "qr")]

        self.wait_until(running, account_2_pending, "account 2 waiting for its scan")
        self.assertEqual(seen[-1], (200, [(0, True, None), (1, True, None), (2, False, "qr")]))


class ChannelPrivateToOneAccount(AccountsCase):
    def test_a_channel_refusing_one_account_is_searched_on_the_other_and_that_one_skipped(self):
        channel = demo_channel()
        channel["fail"] = {"on": "search", "code": 400, "message": "CHANNEL_PRIVATE", "accounts": [0]}
        running = self.start({"accounts": [account(0), account(1)], "channels": {"demo": channel}},
                             typed=(phone(0), code(0), phone(1), code(1)), args=("--accounts", "2"))
        self.wait_until(running, lambda: self.joined(running, 2), "both accounts joining")
        for n in range(3):
            self.assertEqual(self.search(running)[0], [SERVED], n)
        searched = [a["calls"].get("searchChatMessages", 0) for a in self.stats()["accounts"]]
        self.assertEqual(searched, [1, 3])


class FloodAcrossAccounts(AccountsCase):
    # Two searches per minute for each account; the third meets a wait
    # longer than TDLib holds a query, so it is answered with 429 at once.
    data = {"accounts": [account(0), account(1)], "channels": {"demo": demo_channel()},
            "flood_limits": [{"method": "searchChatMessages", "requests": 2, "per_seconds": 60,
                              "wait_seconds": 120}]}

    def test_a_flood_wait_on_one_account_is_served_by_another_until_all_wait(self):
        running = self.start(self.data, typed=(phone(0), code(0), phone(1), code(1)), args=("--accounts", "2"))
        self.wait_until(running, lambda: self.joined(running, 2), "both accounts joining")
        for n in range(4):
            results, _ = self.search(running)
            self.assertEqual(results, [SERVED], n)
        by_account = self.stats()["accounts"]
        # Account 0's third search met the limit and went on to account 1.
        self.assertEqual(by_account[0]["too_many_requests"].get("searchChatMessages"), 1, by_account)
        self.assertEqual(by_account[1]["calls"].get("searchChatMessages"), 2, by_account)
        self.assertEqual(by_account[1]["too_many_requests"].get("searchChatMessages", 0), 0, by_account)
        self.assertEqual(running.stderr().count("WARNING - Telegram asks this account to wait 120 s"), 1)
        waits = {a["index"]: a["flood_waits"] for a in self.health_accounts(running)}
        self.assertTrue(100 <= waits[0]["search"] <= 120, waits)
        self.assertEqual(waits[1], {})
        self.assertIsNone(running.get_json("/health")[1]["flood_wait_seconds"])

        # Account 1 meets its limit too: now every account waits, and the
        # search fails at once without asking Telegram again.
        results, _ = self.search(running)
        self.assertEqual(results, [""])
        self.assertEqual(running.stderr().count("WARNING - account 1: Telegram asks this account to wait 120 s"), 1)
        calls = [a["calls"].get("searchChatMessages", 0) for a in self.stats()["accounts"]]
        results, took = self.search(running)
        self.assertEqual(results, [""])
        self.assertLess(took, 5)
        self.assertEqual([a["calls"].get("searchChatMessages", 0) for a in self.stats()["accounts"]], calls)
        self.assertRegex(running.stderr(), r"ERROR - 获取消息时出错: Telegram asks to wait 1[0-2]\d s before the next request\n")
        health = running.get_json("/health")[1]
        self.assertTrue(100 <= health["flood_wait_seconds"] <= 120, health)
        # Telegram calls are counted per account.
        metrics = running.get("/metrics")[2].decode()
        for k in (0, 1):
            self.assertIn(f'chanrelay_telegram_calls_total{{account="{k}",kind="searchChatMessages",outcome="error_429"}} 1',
                          metrics)
        self.assertIn("\nchanrelay_accounts_signed_in 2\n", metrics)
        self.assertEqual(running.get("/login")[2].decode(), "已登录")


ENDED = r"Telegram ended this account's session \(signed out or revoked on another device\); "
ALONE = ("ERROR - Telegram ended this account's session (signed out or revoked on another device); "
         "every request fails until the service is restarted, which signs in again\n")


class RevokedAccount(AccountsCase):
    def sign_in_both(self, revoke_after_ms):
        """Two accounts signed in on the console, account k's session ended from
        outside revoke_after_ms[k] after it is ready (if given)."""
        accounts = [account(0), account(1)]
        for k, ms in revoke_after_ms.items():
            accounts[k]["revoke_after_ms"] = ms
        if os.path.exists(self.stats_path):
            os.remove(self.stats_path)  # a previous run's
        running = self.start({"accounts": accounts, "channels": {"demo": demo_channel()}},
                             typed=(phone(0), code(0), phone(1), code(1)), args=("--accounts", "2"))
        self.wait_until(running, lambda: [a["signed_in"] for a in self.health_accounts(running)] == [True, True],
                        "both accounts joining")
        return running

    def wait_for_leaving(self, running, k):
        # The pool sees an ended session at its next use (here /health).
        def left():
            running.get("/health")
            return f"ERROR - account {k}: Telegram ended" in running.stderr()

        self.wait_until(running, left, f"account {k}'s revocation")

    def test_a_revoked_account_leaves_the_pool_and_the_other_serves(self):
        for revoked, serving in ((1, 0), (0, 1)):
            with self.subTest(revoked=revoked):
                running = self.sign_in_both({revoked: 1500})
                self.wait_for_leaving(running, revoked)
                log = running.stderr()
                self.assertRegex(log, rf"ERROR - account {revoked}: {ENDED}it leaves the pool and the other accounts "
                                      r"go on serving \(1 signed in\) until the service is restarted, which signs it "
                                      r"in again\n")
                # Not the record of a lone account, whose end fails every request.
                self.assertNotIn("ERROR - Telegram ended", log)
                self.assertEqual(log.count("Telegram ended this account's session"), 1, log)
                self.assertEqual([a["signed_in"] for a in self.health_accounts(running)],
                                 [revoked != 0, revoked != 1])
                calls = [a["calls"].get("searchChatMessages", 0) for a in self.stats()["accounts"]]
                self.assertEqual(self.search(running)[0], [SERVED])
                after = [a["calls"].get("searchChatMessages", 0) for a in self.stats()["accounts"]]
                self.assertEqual(after[serving], calls[serving] + 1, after)
                self.assertEqual(after[revoked], calls[revoked], after)
                self.assertEqual(running.get_json("/health")[0], 200)
                self.assertEqual(running.get("/login")[2].decode(), "已登录")
                self.assertIn("\nchanrelay_accounts_signed_in 1\n", running.get("/metrics")[2].decode())
                running.stop()

    def test_the_last_account_to_leave_says_that_every_request_fails(self):
        running = self.sign_in_both({0: 1500, 1: 3000})
        self.wait_for_leaving(running, 0)
        self.assertRegex(running.stderr(), rf"ERROR - account 0: {ENDED}it leaves the pool and the other accounts go on "
                                           r"serving \(1 signed in\)")
        self.wait_for_leaving(running, 1)
        self.assertRegex(running.stderr(), rf"ERROR - account 1: {ENDED}it was the last account signed in: every "
                                           r"request fails until the service is restarted, which signs the accounts "
                                           r"in again\n")
        self.assertEqual(running.get("/health")[0], 503)
        self.assertNotEqual(running.get("/login")[2].decode(), "已登录")
        self.assertEqual(self.search(running)[0], [""])

    def test_one_account_keeps_its_own_record(self):
        one = account(0)
        one["revoke_after_ms"] = 2000
        running = self.start({"accounts": [one], "channels": {"demo": demo_channel()}},
                             typed=(phone(0), code(0)), args=("--accounts", "1"))
        running.wait_for_stdout(f"会话信息已保存: {session_file(0)}\n")
        self.assertEqual(running.get("/login")[2].decode(), "已登录")  # the user is confirmed
        self.wait_until(running, lambda: "Telegram ended" in running.stderr(), "the revocation")
        self.assertIn(ALONE, running.stderr())
        self.assertNotIn("account 0", running.stderr())


class HedgedSearch(AccountsCase):
    def test_a_search_held_silently_on_one_account_is_answered_by_another(self):
        # TDLib holds the first search of demo 30 s (a flood wait it waits out itself).
        channel = demo_channel()
        channel["flood_wait"] = {"on": "search", "seconds": 30, "times": 1}
        data = {"accounts": [account(0), account(1)], "channels": {"demo": channel}}
        running = self.start(data, typed=(phone(0), code(0), phone(1), code(1)), args=("--accounts", "2"))
        self.wait_until(running, lambda: self.joined(running, 2), "both accounts joining")
        results, _ = self.search(running)
        self.assertEqual(results, [SERVED])
        stats = self.stats()
        # Both accounts were asked, and the held call is still held: the answer did not wait for it.
        self.assertEqual([a["calls"].get("searchChatMessages", 0) for a in stats["accounts"]], [1, 1], stats)
        held = [c for c in stats["clients"] if c["delayed_requests"] > 0]
        self.assertEqual([c["account"] for c in held], [0], stats["clients"])


def video_fixture():
    size = 8 << 20
    messages = []
    for post in (1, 2):
        video = {"@type": "video", "duration": 60, "width": 32, "height": 24, "file_name": f"v{post}.mp4",
                 "mime_type": "video/mp4", "supports_streaming": True,
                 "video": {"@type": "file", "id": post, "size": size, "expected_size": size}}
        messages.append({"id": post, "content": {"@type": "messageVideo", "video": video, "caption": {
            "@type": "formattedText", "text": f"film {post}", "entities": []}}})
    return {"accounts": [account(0), account(1)],
            "channels": {"demo": {"chat_id": CHANNEL_ID, "title": "t", "messages": messages}},
            "files": {"1": {"size": size, "seed": 1}, "2": {"size": size, "seed": 2}},
            "download": {"part_rtt_ms": 80}}


class StreamsOnAccounts(AccountsCase):
    def open_stream(self, running, post):
        """A /video stream read up to its first body bytes and then left open."""
        sock = socket.create_connection(("127.0.0.1", running.port), timeout=30)
        self.addCleanup(sock.close)
        sock.sendall(f"GET /video?channelUsername=demo&id={post} HTTP/1.1\r\nHost: t\r\nRange: bytes=0-\r\n\r\n"
                     .encode())
        head = b""
        while b"\r\n\r\n" not in head or not head.split(b"\r\n\r\n", 1)[1]:
            chunk = sock.recv(4096)
            self.assertTrue(chunk, head[:200])
            head += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 206"), head[:100])
        time.sleep(0.3)  # the stand-in's stats file follows its last step
        return sock

    def downloads(self):
        return [a["calls"].get("downloadFile", 0) for a in self.stats()["accounts"]]

    def test_a_stream_and_its_readers_stay_on_one_account_and_the_next_goes_to_another(self):
        running = self.start(video_fixture(), typed=(phone(0), code(0), phone(1), code(1)), args=("--accounts", "2"))
        self.wait_until(running, lambda: self.joined(running, 2), "both accounts joining")
        self.open_stream(running, 1)
        first = [n > 0 for n in self.downloads()]
        self.assertEqual(sorted(first), [False, True])
        streaming = first.index(True)
        self.open_stream(running, 1)
        self.assertEqual([n > 0 for n in self.downloads()], first)
        self.assertEqual([a["open_streams"] for a in self.health_accounts(running)][streaming], 2)
        self.open_stream(running, 2)
        self.assertEqual([n > 0 for n in self.downloads()], [True, True])
        self.assertEqual(sorted(a["open_streams"] for a in self.health_accounts(running)), [1, 2])


if __name__ == "__main__":
    unittest.main()
