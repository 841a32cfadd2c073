"""/api/search of the shipped binary against the stand-in libtdjson, called
the way cloud-drive tools call it: Python requests, JSON answers."""

import calendar
import datetime
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
from unittest import mock

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
import service  # noqa: E402

FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def unix(text):
    return calendar.timegm(time.strptime(text, FORMAT))


QUARK_A = "https://pan.quark.cn/s/3a1f9c2b7d8e"
QUARK_B = "https://pan.quark.cn/s/5b2e8d1c0f9a"
BAIDU = "https://pan.baidu.com/s/1Xb3kK9-aQpLmN7vT2yHcZw?pwd=cd34"
ALIPAN = "https://www.alipan.com/s/tJ2sVqV8KmW"
QUARK_C = "https://pan.quark.cn/s/abcd1234"
TIANYI = "https://cloud.189.cn/t/AbCdEf12"
MAGNET = "magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056"


def text(post_id, body, date, edit_date=0, buttons=()):
    message = {"id": post_id, "date": unix(date), "edit_date": unix(edit_date) if edit_date else 0,
               "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": body, "entities": []}}}
    if buttons:
        message["reply_markup"] = {"@type": "replyMarkupInlineKeyboard", "rows": [[
            {"@type": "inlineKeyboardButton", "text": "打开",
             "type": {"@type": "inlineKeyboardButtonTypeUrl", "url": url}} for url in buttons]]}
    return message


def photo(post_id, file_id, caption, date):
    sizes = [{"@type": "photoSize", "type": "y", "width": 320, "height": 240, "progressive_sizes": [],
              "photo": {"@type": "file", "id": file_id, "size": 900, "expected_size": 900}}]
    return {"id": post_id, "date": unix(date),
            "content": {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": sizes},
                        "caption": {"@type": "formattedText", "text": caption, "entities": []}}}


FIXTURE = {
    "me": {"first_name": loadkit.FIRST_NAME},
    "channels": {
        "films": {"chat_id": -1001000000401, "title": "Films", "messages": [
            text(3, "名称：Film A 描述：夸克 " + QUARK_A + " 提取码：ab12 #电影 #4K", "2026-12-10T14:23:45Z"),
            text(4, "Film talk without links", "2026-12-10T15:00:00Z"),
            # Its link on a button only, edited after it was posted.
            text(6, "\n  Film C 全集\n更新至 10 集", "2026-12-09T08:00:00Z", "2026-12-11T09:30:00Z",
                 buttons=[QUARK_B]),
            photo(5, 18, "Film B 预告\n" + BAIDU + "\n" + MAGNET, "2026-12-08T20:00:00Z"),
        ]},
        # The same link as films/3, in an older post.
        "series": {"chat_id": -1001000000402, "title": "Series", "messages": [
            text(7, "Film A 合集\n" + QUARK_A + " " + ALIPAN, "2026-12-01T00:00:00Z")]},
        "broken": {"chat_id": -1001000000403, "title": "Broken", "messages": [],
                   "fail": {"on": "search", "code": 400, "message": "CHANNEL_PRIVATE"}},
        # Slower than the budget of the budget tests.
        "slow": {"chat_id": -1001000000404, "title": "Slow", "delay_ms": 2500, "messages": [
            text(9, "Film S " + QUARK_B.replace("5b2e", "9999"), "2026-12-12T00:00:00Z")]},
        # Codes as such posts write them: on the line under the link, and in
        # brackets after a 189-cloud link (also posted without them).
        "codes": {"chat_id": -1001000000405, "title": "Codes", "messages": [
            text(11, "名称：Code X\n链接：" + QUARK_C + "\n提取码：qk51", "2026-12-05T00:00:00Z"),
            text(12, "Code Y " + TIANYI, "2026-12-04T00:00:00Z"),
            text(13, "Code Y " + TIANYI + "（访问码：ty34）", "2026-12-03T00:00:00Z")]},
    },
    "files": {"18": {"size": 900, "seed": 7}},
}


class ApiCase(loadkit.ServiceTest):
    @classmethod
    def channels_file(cls, text, encoding="utf-8"):
        """A --channels-file holding `text`, in a folder removed after the class."""
        folder = tempfile.mkdtemp(prefix="chanrelay-api-list-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        listing = os.path.join(folder, "channels.txt")
        with open(listing, "w", encoding=encoding) as out:
            out.write(text)
        return listing

    def url(self, path="/api/search"):
        return f"http://127.0.0.1:{self.port}{path}"

    def search(self, **params):
        answer = requests.get(self.url(), params=params, timeout=30)
        self.assertEqual(answer.status_code, 200, answer.text)
        self.assertEqual(answer.headers["Content-Type"], "application/json; charset=utf-8")
        body = answer.json()
        self.assertEqual((body["code"], body["message"]), (0, "success"))
        return body["data"]


class WithDefaultChannels(ApiCase):
    @classmethod
    def setUpClass(cls):
        listing = cls.channels_file("# the default list\n\n  series  \nbroken\n# films is given by --channels\n")
        cls.start(FIXTURE, "chanrelay-api-", stats=True,
                  args=("--channels", "films", "--channels-file", listing, "--cache-ttl", "60"))

    def test_a_tool_reads_merged_quark_links(self):
        data = self.search(kw="Film", cloud_types=["quark"], res="merge", refresh=True)
        self.assertEqual(data["total"], 2)
        self.assertEqual(list(data["merged_by_type"]), ["quark"])
        quark = data["merged_by_type"]["quark"]
        # Newest first; the link both channels hold is the newest post's.
        self.assertEqual([entry["url"] for entry in quark], [QUARK_B, QUARK_A])
        self.assertEqual([entry["note"] for entry in quark], ["Film C 全集", "Film A"])
        self.assertEqual([datetime.datetime.strptime(entry["datetime"], FORMAT) for entry in quark],
                         [datetime.datetime(2026, 12, 11, 9, 30), datetime.datetime(2026, 12, 10, 14, 23, 45)])
        self.assertEqual([entry["password"] for entry in quark], ["", "ab12"])
        self.assertEqual([entry["source"] for entry in quark], ["tg:films", "tg:films"])
        self.assertEqual(data["pending_channels"], 0)
        self.assertNotIn("results", data)

    def test_results_field_by_field(self):
        data = self.search(kw="Film", res="all")
        by_id = {result["unique_id"]: result for result in data["results"]}
        self.assertEqual([result["unique_id"] for result in data["results"]],
                         ["films-6", "films-3", "films-5", "series-7"])
        self.assertEqual(data["total"], 4)
        self.assertEqual(by_id["films-3"], {
            "message_id": "3", "unique_id": "films-3", "channel": "films", "datetime": "2026-12-10T14:23:45Z",
            "title": "Film A", "content": "名称：Film A 描述：夸克 " + QUARK_A + " 提取码：ab12 #电影 #4K",
            "links": [{"type": "quark", "url": QUARK_A, "password": "ab12", "datetime": "2026-12-10T14:23:45Z",
                       "work_title": "Film A"}],
            "tags": ["电影", "4K"], "images": []})
        # A photo post: its caption's links, its picture through /down.
        photo_post = by_id["films-5"]
        self.assertEqual(photo_post["title"], "Film B 预告")
        self.assertEqual([(link["type"], link["url"], link["password"]) for link in photo_post["links"]],
                         [("baidu", BAIDU, "cd34"), ("magnet", MAGNET, "")])
        self.assertEqual(photo_post["images"], ["/down?id=5&channelUsername=films"])
        image = requests.get(self.url(photo_post["images"][0]), timeout=30)
        self.assertEqual((image.status_code, image.headers["Content-Type"], len(image.content)),
                         (200, "image/jpeg", 900))
        self.assertEqual(by_id["films-6"]["links"][0]["url"], QUARK_B)
        self.assertEqual(by_id["films-6"]["datetime"], "2026-12-11T09:30:00Z")
        merged = data["merged_by_type"]
        self.assertEqual(list(merged), ["baidu", "aliyun", "quark", "magnet"])
        self.assertEqual(merged["aliyun"], [{"url": ALIPAN, "password": "", "note": "Film A 合集",
                                             "datetime": "2026-12-01T00:00:00Z", "source": "tg:series",
                                             "images": []}])
        self.assertEqual(merged["baidu"][0]["images"], ["/down?id=5&channelUsername=films"])
        # The broken channel is left out and logged as GET / logs it.
        self.assertIn("获取消息时出错", self.running.stdout() + self.running.stderr())

    def test_res_results_and_total(self):
        data = self.search(kw="Film", res="results", cloud_types="baidu,magnet")
        self.assertEqual(sorted(data), ["pending_channels", "results", "total"])
        self.assertEqual([result["unique_id"] for result in data["results"]], ["films-5"])
        self.assertEqual(data["total"], 1)
        repeated = requests.get(self.url() + "?kw=Film&res=merge&cloud_types=baidu&cloud_types=aliyun",
                                timeout=30).json()["data"]
        self.assertEqual(list(repeated["merged_by_type"]), ["baidu", "aliyun"])
        self.assertEqual(repeated["total"], 2)

    def test_filter_and_named_channels(self):
        data = self.search(kw="Film", res="results", filter='{"include": ["合集", "4k"], "exclude": ["预告"]}')
        self.assertEqual([result["unique_id"] for result in data["results"]], ["films-3", "series-7"])
        data = self.search(kw="Film", res="results", channels="series", filter='{"exclude": ["ALIPAN"]}')
        self.assertEqual(data["results"], [])
        data = self.search(kw="Film", res="results", channels="series,series")
        self.assertEqual([result["unique_id"] for result in data["results"]], ["series-7"])

    def test_codes_under_the_link_and_after_it_in_brackets(self):
        data = self.search(kw="Code", channels="codes", res="all")
        self.assertEqual([(result["unique_id"], [(link["url"], link["password"]) for link in result["links"]])
                          for result in data["results"]],
                         [("codes-11", [(QUARK_C, "qk51")]), ("codes-12", [(TIANYI, "")]),
                          ("codes-13", [(TIANYI, "ty34")])])
        merged = data["merged_by_type"]
        self.assertEqual([(entry["url"], entry["password"], entry["note"]) for entry in merged["tianyi"]],
                         [(TIANYI, "ty34", "Code Y " + TIANYI)])
        self.assertEqual([(entry["url"], entry["password"]) for entry in merged["quark"]], [(QUARK_C, "qk51")])

    def test_post_with_a_json_body_answers_as_get(self):
        body = {"kw": "Film", "channels": ["films", "series"], "cloud_types": ["quark", "aliyun"], "res": "all",
                "refresh": False, "count": 10, "filter": {"include": [], "exclude": ["全集"]}}
        posted = requests.post(self.url(), json=body, timeout=30)
        self.assertEqual(posted.status_code, 200, posted.text)
        got = self.search(kw="Film", channels="films,series", cloud_types="quark,aliyun", res="all",
                          filter='{"exclude": ["全集"]}')
        self.assertEqual(posted.json()["data"], got)
        self.assertEqual([result["unique_id"] for result in got["results"]], ["films-3", "series-7"])

    def test_refresh_asks_telegram_again(self):
        searches = lambda: loadkit.stats(self.running)["channels"]["series"]["search"]  # noqa: E731
        self.search(kw="only-series")
        time.sleep(0.2)
        before = searches()
        self.search(kw="only-series")
        time.sleep(0.2)
        self.assertEqual(searches(), before)
        for value in ("true", "True", "1", "TRUE"):
            self.search(kw="only-series", refresh=value)
        time.sleep(0.2)
        self.assertEqual(searches(), before + 4)

    def test_refusals(self):
        cases = [
            ({}, "关键词不能为空"),
            ({"kw": "  "}, "关键词不能为空"),
            ({"kw": "Film", "filter": "{include"}, "filter"),
            ({"kw": "Film", "filter": '["a"]'}, "filter"),
            ({"kw": "Film", "filter": '{"include": "a"}'}, "filter.include"),
            ({"kw": "Film", "count": "ten"}, "count"),
            ({"kw": "Film", "count": "0"}, "count"),
            ({"kw": "Film", "res": "everything"}, "res"),
        ]
        for params, named in cases:
            with self.subTest(params=params):
                answer = requests.get(self.url(), params=params, timeout=30)
                self.assertEqual(answer.status_code, 400)
                body = answer.json()
                self.assertEqual(body["code"], 400)
                self.assertIn(named, body["message"])
        self.assertEqual(requests.get(self.url(), timeout=30).json(), {"code": 400, "message": "关键词不能为空"})
        for raw in (b"{", b"[1, 2]", "\xff".encode("latin-1")):
            answer = requests.post(self.url(), data=raw, headers={"Content-Type": "application/json"}, timeout=30)
            self.assertEqual(answer.status_code, 400)
            self.assertIn("JSON", answer.json()["message"])
        self.assertEqual(requests.post(self.url(), json={"kw": "Film", "count": [1]}, timeout=30).status_code, 400)
        # A misspelt filter key, and numbers where text belongs, are named.
        for params, named in [({"kw": "Film", "filter": '{"includ": ["x"]}'}, "filter.includ"),
                              ({"kw": "Film", "filter": '{"include": ["x"], "exlude": []}'}, "filter.exlude")]:
            answer = requests.get(self.url(), params=params, timeout=30)
            self.assertEqual((answer.status_code, answer.json()["code"]), (400, 400))
            self.assertIn(named, answer.json()["message"])
        for body, named in [({"channels": [1], "kw": "Film"}, "channels 必须是字符串或字符串数组"),
                            ({"kw": 123}, "kw 必须是字符串 (must be a string)"),
                            ({"kw": "Film", "cloud_types": ["quark", 115]}, "cloud_types"),
                            ({"kw": "Fi\u0000lm"}, "kw 不能含控制字符")]:
            answer = requests.post(self.url(), json=body, timeout=30)
            self.assertEqual((answer.status_code, answer.json()["code"]), (400, 400), body)
            self.assertIn(named, answer.json()["message"])
        # Other routes still take GET and HEAD only; GET / still needs its channels.
        self.assertEqual(requests.post(self.url("/"), data=b"{}", timeout=30).status_code, 405)
        self.assertEqual(requests.get(self.url("/"), params={"keyword": "Film"}, timeout=30).json(),
                         {"error": "请提供频道用户名"})

    def test_a_post_body_is_read_by_its_media_type(self):
        body = json.dumps({"kw": "Film", "channels": ["films"], "res": "results"}).encode()
        expected = self.search(kw="Film", channels="films", res="results")
        for content_type in [None, "application/json", "Application/JSON; charset=utf-8"]:
            for data in [body, b"\xef\xbb\xbf" + body]:
                with self.subTest(content_type=content_type, bom=data != body):
                    headers = {"Content-Type": content_type} if content_type else {}
                    answer = requests.post(self.url(), data=data, headers=headers, timeout=30)
                    self.assertEqual(answer.status_code, 200, answer.text)
                    self.assertEqual(answer.json()["data"], expected)
        for content_type in ["text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"]:
            with self.subTest(content_type=content_type):
                answer = requests.post(self.url(), data=body, headers={"Content-Type": content_type}, timeout=30)
                self.assertEqual(answer.status_code, 415)
                self.assertEqual(answer.headers["Content-Type"], "application/json; charset=utf-8")
                self.assertEqual(answer.json()["code"], 415)
                self.assertIn("application/json", answer.json()["message"])

    def test_the_servers_refusals_keep_the_routes_shape_and_are_counted(self):
        def counted(status):
            text = requests.get(self.url("/metrics"), timeout=30).text
            line = f'chanrelay_http_requests_total{{route="/api/search",status="{status}"}} '
            return sum(float(row[len(line):]) for row in text.splitlines() if row.startswith(line))

        before = {status: counted(status) for status in (405, 413, 431)}
        refusals = [
            (lambda: requests.get(self.url(), params={"kw": "a" * 30_000}, timeout=30), 431, "POST"),
            (lambda: requests.post(self.url(), data=b" " * 70_000, timeout=30), 413, "64 KiB"),
            (lambda: requests.put(self.url(), json={"kw": "Film"}, timeout=30), 405, "POST"),
        ]
        for send, status, named in refusals:
            with self.subTest(status=status):
                answer = send()
                self.assertEqual(answer.status_code, status)
                self.assertEqual(answer.headers["Content-Type"], "application/json; charset=utf-8")
                body = answer.json()
                self.assertEqual((sorted(body), body["code"]), (["code", "message"], status))
                self.assertIn(named, body["message"])
        self.assertEqual(requests.put(self.url(), timeout=30).headers["Allow"], "GET, HEAD, POST")
        self.assertEqual({status: counted(status) - before[status] for status in before}, {405: 2, 413: 1, 431: 1})
        # Other routes keep the server's words.
        self.assertEqual(requests.get(self.url("/"), params={"keyword": "a" * 30_000}, timeout=30).text,
                         "Request Header Fields Too Large")

    def test_count_bounds_the_posts_searched(self):
        data = self.search(kw="Film", res="results", channels="films", count="1")
        self.assertEqual([result["unique_id"] for result in data["results"]], ["films-6"])
        data = self.search(kw="Film", res="results", channels="films", count="1000")
        self.assertEqual(len(data["results"]), 3)


class WithPicNoneAndNoDefaults(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.start(FIXTURE, "chanrelay-api-plain-", args=("--picNone",))

    def test_no_channels_configured(self):
        answer = requests.get(self.url(), params={"kw": "Film"}, timeout=30)
        self.assertEqual(answer.status_code, 400)
        self.assertEqual(answer.json()["code"], 400)
        self.assertIn("--channels", answer.json()["message"])

    def test_no_images(self):
        data = self.search(kw="Film", channels="films", res="results", cloud_types="baidu")
        self.assertEqual([(result["unique_id"], result["images"]) for result in data["results"]], [("films-5", [])])


class WithAnAccessToken(ApiCase):
    TOKEN = "api-s3cret"

    @classmethod
    def setUpClass(cls):
        with mock.patch.dict(os.environ, {"CHANRELAY_TOKEN": cls.TOKEN}):
            cls.start(FIXTURE, "chanrelay-api-token-")

    def test_image_links_are_signed_and_open_without_the_token(self):
        answer = requests.get(self.url(), params={"kw": "Film", "channels": "films", "res": "results"},
                              headers={"Authorization": f"Bearer {self.TOKEN}"}, timeout=30)
        self.assertEqual(answer.status_code, 200, answer.text)
        (image,) = {result["unique_id"]: result for result in answer.json()["data"]["results"]}["films-5"]["images"]
        self.assertRegex(image, r"^/down\?id=5&channelUsername=films&exp=\d+&sig=[0-9a-f]{64}$")
        self.assertNotIn(self.TOKEN, answer.text)
        fetched = requests.get(self.url(image), timeout=30)
        self.assertEqual((fetched.status_code, len(fetched.content)), (200, 900))
        # The same link unsigned, or signed for another post, opens nothing.
        self.assertEqual(requests.get(self.url("/down?id=5&channelUsername=films"), timeout=30).status_code, 401)
        self.assertEqual(requests.get(self.url(image.replace("id=5", "id=3")), timeout=30).status_code, 401)
        self.assertEqual(requests.get(self.url("/api/search"), params={"kw": "Film"}, timeout=30).status_code, 401)


class TheBudget(ApiCase):
    @classmethod
    def setUpClass(cls):
        cls.start(FIXTURE, "chanrelay-api-budget-", stats=True,
                  args=("--channels", "films,slow", "--search-budget", "1", "--cache-ttl", "60"))

    def test_a_slow_channel_is_left_out_then_answered_from_the_cache(self):
        data = self.search(kw="Film", res="results")
        self.assertEqual(data["pending_channels"], 1)
        self.assertNotIn("slow", {result["channel"] for result in data["results"]})
        # Its search went on and filled the cache.
        self.assertTrue(loadkit.wait_until(
            lambda: self.search(kw="Film", res="results")["pending_channels"] == 0, 10))
        data = self.search(kw="Film", res="results")
        self.assertEqual(data["results"][0]["unique_id"], "slow-9")
        time.sleep(0.2)
        # One channel search: its page and the empty page that ends it.
        self.assertEqual(loadkit.stats(self.running)["channels"]["slow"]["search"], 2)


class ChannelNames(ApiCase):
    """One channel however a caller or the operator writes it."""

    @classmethod
    def setUpClass(cls):
        # With a byte order mark before the first line, as editors on Windows save it.
        listing = cls.channels_file("# the default list\nseries  # trailing comment\nhttps://t.me/s/Series\n"
                                    "t.me/films\n", encoding="utf-8-sig")
        cls.start(FIXTURE, "chanrelay-api-names-", stats=True,
                  args=("--channels", "@films,FILMS", "--channels-file", listing))

    def searched(self):
        channels = loadkit.stats(self.running)["channels"]
        return {name: channels[name]["search"] for name in ("films", "series") if name in channels}

    def test_the_default_list_names_each_channel_once(self):
        before = self.searched()
        data = self.search(kw="Film", res="all")
        self.assertEqual(sorted(result["unique_id"] for result in data["results"]),
                         ["films-3", "films-5", "films-6", "series-7"])
        self.assertEqual({link["source"] for links in data["merged_by_type"].values() for link in links},
                         {"tg:films", "tg:series"})
        after = self.searched()
        # One search per channel: its page and the empty page that ends it.
        self.assertEqual({name: after[name] - before.get(name, 0) for name in after}, {"films": 2, "series": 2})

    def test_named_channels_compare_as_telegram_compares_usernames(self):
        before = self.searched().get("series", 0)
        data = self.search(kw="Film", res="all", channels="series,@series,SERIES,https://t.me/s/series")
        self.assertEqual([result["unique_id"] for result in data["results"]], ["series-7"])
        self.assertEqual([link["source"] for link in data["merged_by_type"]["quark"]], ["tg:series"])
        # One search: its page and the empty page that ends it.
        self.assertEqual(self.searched()["series"] - before, 2)


class ChannelsFile(unittest.TestCase):
    def test_an_unreadable_file_stops_the_start(self):
        folder = tempfile.mkdtemp(prefix="chanrelay-api-file-")
        self.addCleanup(shutil.rmtree, folder, True)
        for path in (os.path.join(folder, "missing.txt"), folder):
            with self.subTest(path=path):
                result = service.run(["--channels-file", path])
                self.assertEqual(result.returncode, 2)
                self.assertIn("--channels-file", result.stderr)
                self.assertIn(path, result.stderr)


if __name__ == "__main__":
    unittest.main()
