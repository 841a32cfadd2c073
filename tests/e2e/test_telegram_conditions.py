"""The shipped binary under conditions real Telegram brings, played by the
stand-in libtdjson: usernames of chats that are not channels, a slow
catch-up after a long downtime, flood waits, a session ended from another
device, text TDLib cannot take, and no connection at all."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import service

PHONE, CODE = "+15550000000", "22222"
SESSION_FILE = "12345_session_0.txt"
ME_ID = 100000001
CHANNEL_ID = -1001000000001
# A served chat's result: its link, with the title the post's text gives.
def served(name):
    return f"{name}$$$https://pan.quark.cn/s/abc$$ "


LOG_PREFIX = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - "


def text_message(post_id, text):
    return {"id": post_id, "content": {"@type": "messageText", "text": text}}


def photo_message(post_id, file_id, size):
    photo = {"@type": "file", "id": file_id, "size": size, "expected_size": size}
    sizes = [{"@type": "photoSize", "type": "y", "photo": photo, "width": 32, "height": 24, "progressive_sizes": []}]
    return {"id": post_id, "content": {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": sizes},
                                       "caption": "a photo"}}


def video_message(post_id, file_id, size):
    video = {"@type": "video", "duration": 1, "width": 32, "height": 24, "file_name": "v.mp4",
             "mime_type": "video/mp4", "supports_streaming": True,
             "video": {"@type": "file", "id": file_id, "size": size, "expected_size": size}}
    return {"id": post_id, "content": {"@type": "messageVideo", "video": video, "caption": "a video"}}


def chat(chat_id, chat_type=None, post_base=0, **extra):
    """A chat whose post 1 has a link, post 2 a photo and post 3 a video."""
    entry = {"chat_id": chat_id, "title": "t",
             "messages": [text_message(post_base + 1, "film https://pan.quark.cn/s/abc"),
                          photo_message(post_base + 2, 100 + post_base + 2, 600),
                          video_message(post_base + 3, 100 + post_base + 3, 5000)]}
    if chat_type:
        entry["type"] = chat_type
    entry.update(extra)
    return entry


def fixture(**top):
    base = {"me": {"first_name": "Ada", "id": ME_ID},
            "sign_in": {"phone": PHONE, "code": CODE, "password": None},
            "channels": {"demo": chat(CHANNEL_ID)}}
    base.update(top)
    return base


class ConditionCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-e2e-conditions-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.stats_path = os.path.join(self.folder, "stats.json")

    def start(self, data, typed=(PHONE, CODE), args=()):
        """The service in the test's folder with `data` as the stand-in's fixture."""
        fixture_path = service.write_fixture(self.folder, data)
        stdin_path = os.path.join(self.folder, "stdin.txt")
        with open(stdin_path, "w") as out:
            out.write("".join(line + "\n" for line in typed))
        stdin = open(stdin_path)
        self.addCleanup(stdin.close)
        env = service.environment({"FAKE_TDJSON_STATS": self.stats_path, "TMPDIR": self.folder},
                                  fixture=fixture_path)
        running = service.Service(args=list(args), env=env, cwd=self.folder, stdin=stdin)
        self.addCleanup(running.stop)
        return running

    def signed_in(self, data, timeout=30):
        running = self.start(data)
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, _, body = running.get("/login")
            if status == 200 and body.decode() == "已登录":
                return running
            time.sleep(0.05)
        self.fail("never signed in:\n" + running.stdout() + running.stderr())

    def requests(self, name):
        """How often the stand-in was sent a request of this type."""
        for _ in range(50):
            try:
                with open(self.stats_path) as f:
                    return json.load(f)["requests"].get(name, 0)
            except (OSError, ValueError):
                time.sleep(0.05)
        raise AssertionError("the stand-in's stats cannot be read")

    def search(self, running, channels, keyword="film"):
        started = time.monotonic()
        status, body = running.get_json(f"/?keyword={keyword}&channelUsername={channels}")
        self.assertEqual(status, 200)
        return body["results"], time.monotonic() - started

    def session(self):
        with open(os.path.join(self.folder, SESSION_FILE)) as f:
            return f.read()


class ChannelsOnly(ConditionCase):
    """A username that names a user, a bot, the account itself or a group."""

    def test_only_supergroups_are_served(self):
        data = fixture(channels={
            "demo": chat(CHANNEL_ID),
            "agroup": chat(-1001000000002, "group", post_base=10),
            "someone": chat(200000001, "user", post_base=20),
            "somebot": chat(200000002, "bot", post_base=30),
            "myself": chat(ME_ID, "self", post_base=40),
        })
        running = self.signed_in(data)
        for name, kind, base in [("someone", "a private chat", 20), ("somebot", "a private chat", 30),
                                 ("myself", "a private chat", 40)]:
            with self.subTest(name=name):
                refusal = f"@{name} is {kind}, not a channel"
                before = self.requests("searchPublicChat")
                for _ in range(2):  # refused every time: nothing is cached
                    results, _ = self.search(running, name)
                    self.assertEqual(results, [""])
                self.assertEqual(self.requests("searchPublicChat"), before + 2)
                self.assertEqual(len(re.findall(LOG_PREFIX + re.escape(f"ERROR - 获取消息时出错: {refusal}\n"),
                                                running.stderr())), 2)
                status, _, body = running.get(f"/down?channelUsername={name}&id={base + 2}")
                self.assertEqual((status, json.loads(body)), (500, {"error": refusal}))
                status, _, body = running.get(f"/video?channelUsername={name}&id={base + 3}")
                self.assertEqual(status, 500)
                self.assertNotIn(name.encode(), body)
        # Nothing private was searched or fetched.
        self.assertEqual(self.requests("searchChatMessages"), 0)
        self.assertEqual(self.requests("getMessages") + self.requests("getMessage"), 0)
        # Channels and public groups are served.
        results, _ = self.search(running, "demo,agroup")
        self.assertEqual(results, [served("demo"), served("agroup")])
        status, headers, body = running.get("/down?channelUsername=agroup&id=12")
        self.assertEqual((status, len(body)), (200, 600))


class SlowCatchUp(ConditionCase):
    def test_a_stored_session_is_kept_while_telegram_is_updating(self):
        first = self.signed_in(fixture())
        first.stop()
        stored = self.session()
        # After a long downtime TDLib spends a long while fetching what was missed.
        running = self.start(fixture(connection={"updating_ms": 40000}), typed=())
        running.wait_for_stdout("当前登录用户: Ada\n", timeout=20)
        out = running.stdout()
        self.assertIn(f"会话信息已加载: {SESSION_FILE}\n", out)
        self.assertNotIn("会话失效或无效", out)
        self.assertNotIn("重新授权", out)
        self.assertEqual(self.session(), stored)
        self.assertRegex(running.stderr(), LOG_PREFIX + "INFO - Telegram connection: updating")
        results, _ = self.search(running, "demo")
        self.assertEqual(results, [served("demo")])


class FloodWaits(ConditionCase):
    def test_a_short_wait_is_waited_out_by_tdlib(self):
        data = fixture(channels={"demo": chat(CHANNEL_ID, flood_wait={"on": "search", "seconds": 5})})
        running = self.signed_in(data)
        results, took = self.search(running, "demo")
        self.assertEqual(results, [served("demo")])
        self.assertGreaterEqual(took, 5)
        self.assertNotIn("WARNING", running.stderr())

    def test_a_long_wait_fails_at_once_and_keeps_that_method_from_telegram(self):
        data = fixture(channels={"demo": chat(CHANNEL_ID, flood_wait={"on": "search", "seconds": 120}),
                                 "other": chat(-1001000000003, post_base=50)})
        running = self.signed_in(data)
        results, took = self.search(running, "demo")
        self.assertEqual(results, [""])
        self.assertLess(took, 5)
        log = running.stderr()
        self.assertRegex(log, LOG_PREFIX + re.escape("ERROR - 获取消息时出错: Too Many Requests: retry after 120\n"))
        self.assertEqual(len(re.findall(r"WARNING - Telegram asks this account to wait 120 s \(a flood wait\); "
                                        r"search requests to Telegram fail at once until then\n", log)), 1, log)
        # Within the window no search reaches Telegram, for any channel;
        # resolving is another method, and resolves the new channel.
        searches, resolves = self.requests("searchChatMessages"), self.requests("searchPublicChat")
        results, took = self.search(running, "demo,other")
        self.assertEqual(results, ["", ""])
        self.assertLess(took, 1)
        self.assertEqual((self.requests("searchChatMessages"), self.requests("searchPublicChat")),
                         (searches, resolves + 1))
        self.assertEqual(len(re.findall(LOG_PREFIX + r"ERROR - 获取消息时出错: Telegram asks to wait 1[12]\d s "
                                        r"before the next request\n", running.stderr())), 2)
        # Fetching a post and its photo are other methods still.
        status, _, body = running.get("/down?channelUsername=other&id=52")
        self.assertEqual((status, len(body)), (200, 600))
        # Only one WARNING for the one wait.
        self.assertEqual(len(re.findall("WARNING", running.stderr())), 1)

    def test_a_resolve_wait_leaves_resolved_channels_searched_and_their_media_served(self):
        data = fixture(channels={"demo": chat(CHANNEL_ID),
                                 "crowded": chat(-1001000000003, post_base=50,
                                                 flood_wait={"on": "resolve", "seconds": 120}),
                                 "later": chat(-1001000000004, post_base=70)})
        running = self.signed_in(data)
        status, _, before = running.get("/health")
        self.assertEqual(status, 200)
        self.assertEqual(self.search(running, "demo")[0], [served("demo")])
        results, took = self.search(running, "crowded")
        self.assertEqual(results, [""])
        self.assertLess(took, 5)
        log = running.stderr()
        self.assertRegex(log, LOG_PREFIX + re.escape("ERROR - 获取消息时出错: Too Many Requests: retry after 120\n"))
        self.assertRegex(log, LOG_PREFIX + re.escape("WARNING - Telegram asks this account to wait 120 s (a flood "
                                                     "wait); resolve requests to Telegram fail at once until then\n"))

        # The channel resolved before is still searched; a new one is refused
        # without reaching Telegram.
        searches, resolves = self.requests("searchChatMessages"), self.requests("searchPublicChat")
        results, took = self.search(running, "demo,later")
        self.assertEqual(results, [served("demo"), ""])
        self.assertLess(took, 1)
        # demo's search: its page and the empty page that ends it.
        self.assertEqual((self.requests("searchChatMessages"), self.requests("searchPublicChat")),
                         (searches + 2, resolves))
        self.assertRegex(running.stderr(), LOG_PREFIX + r"ERROR - 获取消息时出错: Telegram asks to wait 1[12]\d s "
                                                        r"before the next request\n")
        # Its posts and files are still served: TDLib knows its username.
        status, _, body = running.get("/down?channelUsername=demo&id=2")
        self.assertEqual((status, len(body)), (200, 600))
        status, headers, body = running.get("/video?channelUsername=demo&id=3")
        self.assertEqual((status, len(body)), (200, 5000))
        status, _, body = running.get("/down?channelUsername=later&id=72")
        self.assertEqual(status, 500)
        self.assertRegex(json.loads(body)["error"], r"^Telegram asks to wait 1[12]\d s before the next request$")

        # /health answers with the fields it always had.
        status, _, body = running.get("/health")
        self.assertEqual(status, 200)
        health = json.loads(body)
        self.assertEqual(set(health), set(json.loads(before)))
        self.assertEqual((health["signed_in"], health["connected"], health["connection"]), (True, True, "ready"))
        self.assertTrue(100 <= health["flood_wait_seconds"] <= 120, health)
        self.assertEqual(len(re.findall("WARNING", running.stderr())), 1, running.stderr())


    def test_an_account_wide_resolve_limit_leaves_known_channels_served_and_asks_telegram_nothing(self):
        # Telegram's limit is per account and method, whatever the username.
        data = fixture(channels={"demo": chat(CHANNEL_ID), "second": chat(-1001000000003, post_base=50),
                                 "third": chat(-1001000000004, post_base=70)},
                       flood_limits=[{"method": "searchPublicChat", "requests": 2, "per_seconds": 600,
                                      "wait_seconds": 300}])
        running = self.signed_in(data)
        self.assertEqual(self.search(running, "demo")[0], [served("demo")])
        self.assertEqual(self.search(running, "second")[0], [served("second")])
        results, took = self.search(running, "third")
        self.assertEqual(results, [""])
        self.assertLess(took, 5)
        self.assertRegex(running.stderr(), LOG_PREFIX + re.escape("WARNING - Telegram asks this account to wait "
                                                                  "300 s (a flood wait); resolve requests"))
        resolves = self.requests("searchPublicChat")
        results, took = self.search(running, "demo,second,third")
        self.assertEqual(results, [served("demo"), served("second"), ""])
        self.assertLess(took, 1)
        status, _, body = running.get("/down?channelUsername=second&id=52")
        self.assertEqual((status, len(body)), (200, 600))
        # Nothing more was asked to resolve while the wait lasts.
        self.assertEqual(self.requests("searchPublicChat"), resolves)
        self.assertEqual(len(re.findall("WARNING", running.stderr())), 1, running.stderr())


class ChannelGonePrivate(ConditionCase):
    def test_a_channel_gone_private_is_resolved_again_and_other_failures_keep_it(self):
        data = fixture(channels={"demo": chat(CHANNEL_ID),
                                 "hidden": chat(-1001000000003, post_base=50,
                                                fail={"on": "search", "code": 400, "message": "CHANNEL_PRIVATE"}),
                                 "failing": chat(-1001000000004, post_base=70,
                                                 fail={"on": "search", "code": 400, "message": "CHANNEL_INVALID"})})
        running = self.signed_in(data)
        for _ in range(2):
            results, _ = self.search(running, "demo,hidden,failing")
            self.assertEqual(results, [served("demo"), "", ""])
        self.assertEqual(len(re.findall(LOG_PREFIX + r"ERROR - 获取消息时出错: CHANNEL_PRIVATE\n",
                                        running.stderr())), 2)
        # TDLib drops the usernames of a channel it can no longer read, and so
        # does the service: its username may name another chat by now.
        resolves = {name: self.channel_figure(name, "resolve") for name in ("demo", "hidden", "failing")}
        self.assertEqual(resolves, {"demo": 1, "hidden": 2, "failing": 1})

    def channel_figure(self, name, figure):
        with open(self.stats_path) as f:
            return json.load(f)["channels"][name][figure]


class Revocation(ConditionCase):
    def test_a_session_ended_elsewhere_is_reported_and_fails_fast(self):
        running = self.signed_in(fixture(revoke_after_ms=1500))
        deadline = time.time() + 20
        while "Telegram ended this account's session" not in running.stderr() and time.time() < deadline:
            time.sleep(0.05)
        log = running.stderr()
        self.assertEqual(len(re.findall(LOG_PREFIX + "ERROR - Telegram ended this account's session", log)), 1, log)
        results, took = self.search(running, "demo")
        self.assertEqual(results, [""])
        self.assertLess(took, 1)
        self.assertRegex(running.stderr(), re.escape("ERROR - 获取消息时出错: Telegram ended this session"))
        status, _, body = running.get("/down?channelUsername=demo&id=2")
        self.assertEqual(status, 500)
        self.assertIn("Telegram ended this session", json.loads(body)["error"])
        self.assertEqual(running.get("/video?channelUsername=demo&id=3")[0], 500)
        # No QR sign-in took place: GET /login answers as for a failing user query.
        status, _, body = running.get("/login")
        self.assertEqual((status, json.loads(body)), (404, {"error": "No QR login process found"}))
        self.assertIsNone(running.process.poll(), "the service keeps serving")


class TextTdlibCannotTake(ConditionCase):
    def test_invalid_utf8_in_every_route_answers_at_once(self):
        running = self.signed_in(fixture())
        cases = [("/?keyword=%C3%28&channelUsername=%FF", 200), ("/?keyword=film&channelUsername=demo%FF", 200),
                 ("/video?id=3&channelUsername=%FF", 500), ("/down?id=2&channelUsername=%FF%FE", 500)]
        for target, expected in cases:
            with self.subTest(target=target):
                started = time.monotonic()
                status, _, body = running.get(target, timeout=10)
                self.assertEqual(status, expected)
                self.assertLess(time.monotonic() - started, 1)
        log = running.stderr()
        self.assertIn("channelUsernames=['\ufffd'], keyword=\ufffd(", log)
        for line in log.splitlines():
            self.assertRegex(line, LOG_PREFIX)


class NoConnection(ConditionCase):
    def test_a_stored_session_that_cannot_connect_leads_to_a_fresh_sign_in(self):
        first = self.signed_in(fixture())
        first.stop()
        stored = self.session()
        running = self.start(fixture(connection={"down": True}), typed=())
        running.wait_for_stdout("重新授权\n", timeout=120)
        out = running.stdout()
        self.assertRegex(out, r"会话失效或无效: could not connect to Telegram within 90 s")
        log = running.stderr()
        self.assertRegex(log, LOG_PREFIX + "WARNING - no connection to Telegram after 10 s")
        self.assertEqual(self.session(), stored)
        results, _ = self.search(running, "demo")
        self.assertEqual(results, [""])


if __name__ == "__main__":
    unittest.main()
