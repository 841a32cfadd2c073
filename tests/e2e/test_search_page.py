"""GET /search in headless Chromium over the shipped binary and the stand-in:
the token flow, results streamed in as channels answer (a slow channel comes
last, the final cards are /api/search's posts), copying a link with its code,
playing a video in place through a signed link, hostile post texts, phone
and desktop widths, Chinese texts rendered, no request leaving the origin."""

import base64
import calendar
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import browser  # noqa: E402
import loadkit  # noqa: E402
from test_browser import make_webm  # noqa: E402

TOKEN = "page-token-5d1e"
QUARK = "https://pan.quark.cn/s/3a1f9c2b7d8e"
BAIDU = "https://pan.baidu.com/s/1Xb3kK9-aQpLmN7vT2yHcZw?pwd=cd34"
SLOW_LINK = "https://pan.quark.cn/s/99992e8d1c0f"
SLOW_MS = 1000  # its resolve and its search: within the budget of 5 s
LATE_MS = 20000  # beyond it
VIDEO_POST, VIDEO_FILE = 8, 41


def unix(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def formatted(text):
    return {"@type": "formattedText", "text": text, "entities": []}


def text(post_id, body, date):
    return {"id": post_id, "date": unix(date), "content": {"@type": "messageText", "text": formatted(body)}}


def photo(post_id, file_id, size, caption, date):
    sizes = [{"@type": "photoSize", "type": "y", "width": 320, "height": 180, "progressive_sizes": [],
              "photo": {"@type": "file", "id": file_id, "size": size, "expected_size": size}}]
    return {"id": post_id, "date": unix(date),
            "content": {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": sizes},
                        "caption": formatted(caption)}}


def video(post_id, file_id, size, caption, date):
    file = {"@type": "file", "id": file_id, "size": size, "expected_size": size}
    content = {"@type": "video", "duration": 6, "width": 320, "height": 240, "file_name": "clip.webm",
               "mime_type": "video/webm", "supports_streaming": True, "video": file}
    return {"id": post_id, "date": unix(date),
            "content": {"@type": "messageVideo", "video": content, "caption": formatted(caption)}}


HOSTILE_TITLE = "名称：" + "<script>window.pwned=1</script>\u202eevil\u202c" + "长" * 50000
HOSTILE = [
    text(21, HOSTILE_TITLE + "\n" + QUARK + " 提取码：ab12", "2026-12-05T00:00:00Z"),
    text(22, '<img src=x onerror="window.pwned=1"> javascript:window.pwned=1 '
             "ed2k://|file|<img src=x onerror=window.pwned=1>.mkv|123|0123456789abcdef0123456789abcdef|/\n"
             "https://pan.baidu.com/s/1Hostile?pwd=ab12\"onmouseover=\"window.pwned=1", "2026-12-04T00:00:00Z"),
]


def make_jpeg(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", path],
                   check=True, timeout=60)


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is needed to make the video")
class SearchPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-search-page-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        webm = os.path.join(cls.folder, "clip.webm")
        make_webm(webm, duration=6, size="320x240", bitrate="400k")
        jpeg = os.path.join(cls.folder, "poster.jpg")
        make_jpeg(jpeg)
        fixture = {
            "me": {"first_name": loadkit.FIRST_NAME},
            "channels": {
                "films": {"chat_id": -1001000000501, "title": "Films", "messages": [
                    text(3, "名称：Film A 描述：夸克 " + QUARK + " 提取码：ab12 #电影", "2026-12-10T14:23:45Z"),
                    photo(5, 18, os.path.getsize(jpeg), "Film B 预告\n" + BAIDU, "2026-12-08T20:00:00Z"),
                    video(VIDEO_POST, VIDEO_FILE, os.path.getsize(webm),
                          "Film V 正片\nhttps://pan.quark.cn/s/7e7e7e7e7e7e", "2026-12-07T10:00:00Z")]},
                "series": {"chat_id": -1001000000502, "title": "Series", "messages": [
                    text(7, "Film A 合集\nhttps://www.alipan.com/s/tJ2sVqV8KmW", "2026-12-01T00:00:00Z")]},
                "slow": {"chat_id": -1001000000503, "title": "Slow", "delay_ms": SLOW_MS, "messages": [
                    text(9, "Film S 最新\n" + SLOW_LINK, "2026-12-12T00:00:00Z")]},
                "late": {"chat_id": -1001000000506, "title": "Late", "delay_ms": LATE_MS, "messages": [
                    text(10, "Film L\n" + SLOW_LINK, "2026-12-13T00:00:00Z")]},
                "broken": {"chat_id": -1001000000504, "title": "Broken", "messages": [],
                           "fail": {"on": "search", "code": 400, "message": "CHANNEL_PRIVATE"}},
                "hostile": {"chat_id": -1001000000505, "title": "Hostile", "messages": HOSTILE},
            },
            "files": {"18": {"path": jpeg}, str(VIDEO_FILE): {"path": webm}},
        }
        cls.running = loadkit.start_service(fixture, cls.folder, extra_env={"CHANRELAY_TOKEN": TOKEN},
                                            args=("--channels", "films,series,slow,broken", "--search-budget", "5"))
        cls.addClassCleanup(cls.running.stop)
        cls.origin = f"http://127.0.0.1:{cls.running.port}"
        try:
            cls.browser = browser.Browser(width=1280, height=900)
        except browser.BrowserUnavailable as error:
            raise unittest.SkipTest(f"Chromium cannot start here: {error}")
        cls.addClassCleanup(cls.browser.close)
        cls.browser.command("Network.enable")
        cls.browser.command("Browser.grantPermissions", {
            "origin": cls.origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})

    def tearDown(self):
        loadkit.assert_alive(self, self.running)
        loadkit.assert_no_crash_report(self, self.running)

    def api_results(self, **params):
        answer = requests.get(self.origin + "/api/search", params={"res": "results", **params},
                              headers={"Authorization": f"Bearer {TOKEN}"}, timeout=60)
        self.assertEqual(answer.status_code, 200, answer.text)
        return answer.json()["data"]["results"]

    def evaluate(self, expression):
        return self.browser.evaluate(expression)

    def awaited(self, expression):
        result = self.browser.command("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                           "returnByValue": True})
        self.assertNotIn("exceptionDetails", result, result)
        return result["result"].get("value")

    def open_signed_in(self, target):
        """The page at `target` with the token given in its address."""
        separator = "&" if "?" in target else "?"
        self.browser.navigate(f"{self.origin}{target}{separator}token={TOKEN}")
        self.browser.wait_for("document.body.dataset.ready === '1'")

    def click(self, selector):
        """A click of the mouse (a user's gesture, which lets a video play with sound) on the element."""
        box = self.evaluate(f"(r => ({{x: r.x + r.width / 2, y: r.y + r.height / 2}}))"
                            f"(document.querySelector({json.dumps(selector)}).getBoundingClientRect())")
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.command("Input.dispatchMouseEvent",
                                 {"type": kind, "x": box["x"], "y": box["y"], "button": "left", "clickCount": 1})

    def requests_seen(self):
        return [e["params"] for e in self.browser.events if e.get("method") == "Network.requestWillBeSent"]

    def cards(self):
        return self.evaluate("[...document.querySelectorAll('#results .card')].map(c => c.dataset.id)")

    def test_the_token_is_asked_for_once_and_a_wrong_one_is_said(self):
        self.browser.navigate(self.origin + "/search")
        self.evaluate("sessionStorage.clear(); true")
        self.browser.navigate(self.origin + "/search")
        self.browser.wait_for("document.getElementById('token-box')?.dataset.state === 'ask'")
        self.assertIn("访问令牌", self.evaluate("document.querySelector('#token-box').innerText"))
        submit = ("(() => { const box = document.getElementById('token-box');"
                  " box.querySelector('input').value = {0}; box.querySelector('form').requestSubmit(); return true; })()")
        self.evaluate(submit.replace("{0}", json.dumps("not-the-token")))
        self.browser.wait_for("document.getElementById('token-box')?.dataset.state === 'wrong'")
        self.assertIn("访问令牌不正确", self.evaluate("document.querySelector('#token-box').innerText"))
        self.assertTrue(self.evaluate("!document.getElementById('token-box').hidden"))
        self.evaluate(submit.replace("{0}", json.dumps(TOKEN)))
        self.browser.wait_for("document.body.dataset.ready === '1'")
        self.assertEqual(self.evaluate("[...document.querySelectorAll('.chip-name')].map(c => c.textContent)"),
                         ["films", "series", "slow", "broken"])
        # A token in the address is taken and gone from it (and from the history entry) at once.
        self.browser.navigate(f"{self.origin}/search?q=Film&channels=series&token={TOKEN}")
        self.assertNotIn("token", self.evaluate("location.href"))
        self.assertEqual(self.evaluate("location.search"), "?q=Film&channels=series")
        self.browser.wait_for("document.body.dataset.state === 'done'")
        self.assertEqual(self.cards(), ["series-7"])
        # The page, its files and its data: the token never in a URL; the page's files without it.
        for seen in self.requests_seen():
            if seen["request"]["url"].startswith(self.origin + "/search?"):
                continue  # the address typed, before the page removed it
            self.assertNotIn(TOKEN, seen["request"]["url"])

    def test_results_stream_in_and_end_as_the_api_answers(self):
        self.open_signed_in("/search")
        self.browser.events.clear()
        self.evaluate("document.getElementById('q').value = 'Film';"
                      "document.getElementById('search-form').requestSubmit(); true")
        first = self.browser.wait_for("document.querySelectorAll('#results .card').length > 0 && "
                                      "({cards: document.querySelectorAll('#results .card').length,"
                                      " progress: document.getElementById('progress').textContent})")
        self.assertNotIn("slow-9", self.cards())
        self.assertRegex(first["progress"], r"^[1-3] / 4 个频道$")
        self.browser.wait_for("document.body.dataset.state === 'done'", timeout=60)
        self.assertEqual(self.evaluate("location.search"), "?q=Film")
        self.assertEqual(self.evaluate("document.getElementById('progress').textContent"), "4 / 4 个频道（完成）")
        self.assertIn("broken", self.evaluate("document.getElementById('trouble').textContent"))
        expected = [r["unique_id"] for r in self.api_results(kw="Film", channels="films,series,slow,broken")]
        self.assertEqual(self.cards(), expected)
        self.assertEqual(self.evaluate("document.getElementById('count').textContent"), f"共 {len(expected)} 条结果")
        # Each card: title, channel, the local date with UTC on hover, links grouped by type with their codes.
        card = self.evaluate("""(() => { const c = document.querySelector('[data-id="films-3"]');
            return {title: c.querySelector('.title').textContent, channel: c.querySelector('.channel').textContent,
                    utc: c.querySelector('time').title, types: [...c.querySelectorAll('.link-group')].map(g => g.dataset.type),
                    code: c.querySelector('.code').textContent, href: c.querySelector('a.url').href}; })()""")
        self.assertEqual(card, {"title": "Film A", "channel": "films", "utc": "2026-12-10 14:23:45 UTC",
                                "types": ["quark"], "code": "提取码: ab12", "href": QUARK})
        image = self.evaluate("document.querySelector('[data-id=\"films-5\"] img').getAttribute('src')")
        self.assertTrue(image.startswith("/down?") and "sig=" in image, image)
        self.assertEqual(self.evaluate("document.querySelector('[data-id=\"films-5\"] img').loading"), "lazy")

        # Copy: the link and its code, then the code alone.
        self.evaluate("document.querySelector('[data-id=\"films-3\"] .copy').click(); true")
        self.assertEqual(self.awaited("new Promise(r => setTimeout(r, 200)).then(() => navigator.clipboard.readText())"),
                         f"{QUARK} 提取码: ab12")
        self.evaluate("document.querySelectorAll('[data-id=\"films-3\"] .copy')[1].click(); true")
        self.assertEqual(self.awaited("new Promise(r => setTimeout(r, 200)).then(() => navigator.clipboard.readText())"),
                         "ab12")

        # Back and forward restore the query.
        self.evaluate("document.getElementById('q').value = 'Film S';"
                      "document.getElementById('search-form').requestSubmit(); true")
        self.browser.wait_for("document.body.dataset.state === 'done' && location.search === '?q=Film+S'", timeout=60)
        self.assertEqual(self.cards(), ["slow-9"])
        self.evaluate("history.back(); true")
        self.browser.wait_for("document.getElementById('q').value === 'Film' && "
                              "document.body.dataset.state === 'done'", timeout=60)
        self.assertEqual(self.cards(), expected)

        # Nothing went anywhere but this origin.
        urls = [seen["request"]["url"] for seen in self.requests_seen()]
        self.assertTrue(urls)
        self.assertEqual([u for u in urls if not u.startswith(self.origin + "/")], [])

        # The Chinese texts are drawn in a CJK font: each character one em wide, unlike the box of a
        # character no font has.
        widths = self.evaluate("""(() => { const probe = document.createElement('span');
            probe.style.fontSize = '20px'; document.body.append(probe);
            probe.textContent = '个频道搜索'; const chinese = probe.getBoundingClientRect().width;
            probe.textContent = '\\ue000\\ue001\\ue002\\ue003\\ue004'; const missing = probe.getBoundingClientRect().width;
            probe.remove(); return {chinese, missing}; })()""")
        self.assertAlmostEqual(widths["chinese"], 100, delta=1, msg=widths)
        self.assertNotAlmostEqual(widths["chinese"], widths["missing"], delta=1, msg=widths)
        self.browser.screenshot(browser.screenshot_path("search-page.png", self.folder))

    def test_a_video_plays_in_place_and_seeks_through_a_signed_link(self):
        self.open_signed_in("/search?q=Film%20V&channels=films")
        self.browser.wait_for("document.body.dataset.state === 'done'")
        self.browser.events.clear()
        self.click(".play")
        self.browser.wait_for("(v => v && v.currentTime > 0.5)(document.querySelector('video'))", timeout=60)
        self.evaluate("document.querySelector('video').currentTime = 4; true")
        self.browser.wait_for("(v => !v.seeking && v.currentTime >= 4 && !v.paused)(document.querySelector('video'))",
                              timeout=60)
        source = self.evaluate("document.querySelector('video').src")
        self.assertIn("/video?", source)
        self.assertIn("sig=", source)
        self.assertNotIn(TOKEN, source)
        ranged = [e["params"] for e in self.browser.events if e.get("method") == "Network.requestWillBeSentExtraInfo"
                  and any(name.lower() == "range" for name in e["params"].get("headers", {}))]
        self.assertTrue(ranged, "the player sent no Range request")
        video_urls = [s["request"]["url"] for s in self.requests_seen() if "/video?" in s["request"]["url"]]
        self.assertTrue(video_urls and all("sig=" in u and TOKEN not in u for u in video_urls), video_urls)
        self.assertIn("Range requested: bytes=", self.running.stderr())

    def test_hostile_texts_stay_text_and_the_layout_holds_at_phone_and_desktop_widths(self):
        expected = [r["unique_id"] for r in self.api_results(kw="window", channels="hostile,films")]
        self.assertEqual(expected, ["hostile-21", "hostile-22"])
        for width in (360, 1280):
            self.browser.command("Emulation.setDeviceMetricsOverride",
                                 {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": width < 500})
            self.open_signed_in("/search?q=window&channels=hostile,films")
            self.browser.wait_for("document.body.dataset.state === 'done'", timeout=60)
            self.assertEqual(self.cards(), expected)
            state = self.evaluate("""({pwned: typeof window.pwned, scripts: document.scripts.length,
                scroll: document.documentElement.scrollWidth, inner: window.innerWidth,
                hrefs: [...document.querySelectorAll('a[href]')].map(a => a.getAttribute('href')),
                images: [...document.querySelectorAll('#results img')].map(i => i.getAttribute('src')),
                lefts: [...new Set([...document.querySelectorAll('#results .card')].map(c => c.offsetLeft))].length,
                tallest: Math.max(...[...document.querySelectorAll('#results .card')].map(c => c.offsetHeight)),
                title: document.querySelector('[data-id="hostile-21"] .title').textContent.length})""")
            self.assertEqual(state["pwned"], "undefined")
            self.assertEqual(state["scripts"], 2)
            self.assertLessEqual(state["scroll"], state["inner"], state)
            self.assertTrue(all(h.startswith(("/", "https://", "http://", "magnet:", "ed2k:")) for h in state["hrefs"]),
                            state["hrefs"])
            self.assertFalse([h for h in state["hrefs"] if "javascript:" in h.lower() or "<" in h])
            self.assertGreater(state["title"], 50000)  # all of it, as text
            self.assertLess(state["tallest"], 800, state)
            self.assertEqual(state["lefts"], 1 if width == 360 else 2, state)
            # The ed2k link with markup in it is shown, not linked.
            self.assertIn("ed2k://|file|<img src=x onerror=window.pwned=1>",
                          self.evaluate("document.querySelector('[data-id=\"hostile-22\"]').textContent"))
        self.browser.command("Emulation.clearDeviceMetricsOverride")

    def test_the_streamed_form_gives_each_channel_as_it_answers_then_a_summary(self):
        headers = {"Authorization": f"Bearer {TOKEN}"}
        params = {"kw": "Film", "channels": "slow,films,late,broken,series", "res": "results"}
        started = time.monotonic()
        lines = []
        with requests.get(self.origin + "/api/search", params={**params, "stream": "1"}, headers=headers,
                          stream=True, timeout=60) as answer:
            self.assertEqual(answer.status_code, 200)
            self.assertEqual(answer.headers["Content-Type"], "application/x-ndjson; charset=utf-8")
            self.assertEqual(answer.headers["Transfer-Encoding"], "chunked")
            for line in answer.iter_lines():
                lines.append((time.monotonic() - started, json.loads(line)))
        channels = [line.get("channel") for _, line in lines]
        # The fast channels first, in whatever order they ended; the slow one after them; the late one
        # left out by the budget; the summary last.
        self.assertEqual(sorted(channels[:3]), ["broken", "films", "series"])
        self.assertEqual(channels[3:], ["slow", None])
        self.assertLess(lines[0][0], SLOW_MS / 1000)
        self.assertGreaterEqual(lines[3][0], SLOW_MS / 1000 * 0.9)
        by_channel = {line["channel"]: line for _, line in lines[:-1]}
        self.assertEqual(by_channel["broken"], {"channel": "broken", "error": by_channel["broken"]["error"]})
        self.assertIn("CHANNEL_PRIVATE", by_channel["broken"]["error"])
        summary = lines[-1][1]
        streamed = [r for _, line in lines[:-1] for r in line.get("results", [])]
        self.assertEqual(summary, {"code": 0, "message": "success", "data": {
            "total": len(streamed), "channels": 5, "pending_channels": 1, "pending": ["late"], "failed": ["broken"]}})
        self.assertEqual(by_channel["films"]["total"], len(by_channel["films"]["results"]))
        # Post for post the unstreamed answer's, with whether each is a video.
        plain = requests.get(self.origin + "/api/search", params=params, headers=headers, timeout=60).json()["data"]
        self.assertEqual(plain["pending_channels"], 1)
        self.assertNotIn("video", plain["results"][0])
        def unsigned(result):  # image links signed a moment apart differ in their expiry
            return {**result, "images": [re.sub(r"&exp=.*", "", image) for image in result["images"]]}

        self.assertEqual(sorted(map(unsigned, streamed), key=lambda r: r["unique_id"]),
                         sorted((unsigned({**r, "video": r["unique_id"] == f"films-{VIDEO_POST}"})
                                 for r in plain["results"]), key=lambda r: r["unique_id"]))
        # The page says which channel was left out.
        self.open_signed_in("/search?q=Film&channels=films,late")
        self.browser.wait_for("document.body.dataset.state === 'done'", timeout=60)
        self.assertEqual(self.evaluate("document.getElementById('trouble').textContent"), "超出时间未回应的频道：late")
        self.assertEqual(self.evaluate("document.getElementById('progress').textContent"), "1 / 2 个频道（已超时）")

    def test_the_controls_follow_the_address_the_keyboard_and_the_colour_scheme(self):
        self.open_signed_in("/search?q=Film&channels=films,series&types=baidu,aliyun")
        self.browser.wait_for("document.body.dataset.state === 'done'", timeout=60)
        self.assertEqual(self.evaluate("document.activeElement.id"), "q")
        state = self.evaluate("""({toggles: [...document.querySelectorAll('.toggle')].map(t => [t.dataset.type, t.getAttribute('aria-pressed')]),
            chips: [...document.querySelectorAll('.chip-name')].map(c => c.textContent)})""")
        self.assertEqual(len(state["toggles"]), 12)
        self.assertEqual([t for t, pressed in state["toggles"] if pressed == "true"], ["baidu", "aliyun"])
        self.assertEqual(state["chips"], ["films", "series"])
        self.assertEqual(self.cards(), [r["unique_id"] for r in self.api_results(
            kw="Film", channels="films,series", cloud_types="baidu,aliyun")])
        self.assertEqual(self.cards(), ["films-5", "series-7"])
        # "/" puts the cursor back in the box from anywhere but a text field.
        self.evaluate("document.activeElement.blur(); true")
        self.browser.command("Input.dispatchKeyEvent", {"type": "keyDown", "key": "/", "text": "/"})
        self.assertEqual(self.evaluate("document.activeElement.id"), "q")
        self.assertEqual(self.evaluate("document.getElementById('q').value"), "Film")
        # A chip removed, one added, a type switched on: the next search's address says so.
        self.evaluate("""document.querySelector('.chip-remove').click();
            document.getElementById('add-channel').value = '@slow';
            document.getElementById('add-form').requestSubmit();
            document.querySelector('.toggle[data-type="quark"]').click();
            document.getElementById('search-form').requestSubmit(); true""")
        self.browser.wait_for("document.body.dataset.state === 'done'", timeout=60)
        self.assertEqual(self.evaluate("decodeURIComponent(location.search)"),
                         "?q=Film&channels=series,slow&types=baidu,aliyun,quark")
        self.assertEqual(self.cards(), ["slow-9", "series-7"])
        # Light and dark follow the system's setting.
        colours = []
        for scheme in ("light", "dark"):
            self.browser.command("Emulation.setEmulatedMedia",
                                 {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            colours.append(self.evaluate("getComputedStyle(document.body).backgroundColor"))
        self.browser.command("Emulation.setEmulatedMedia", {"features": []})
        self.assertEqual(colours, ["rgb(246, 247, 249)", "rgb(21, 24, 28)"])

    def test_the_pages_are_served_without_the_token_and_their_data_with_it(self):
        for path in ("/search", "/status", "/pages/search.js", "/pages/page.css"):
            answer = requests.get(self.origin + path, timeout=30)
            self.assertEqual(answer.status_code, 200, path)
            self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff")
            self.assertEqual(answer.headers["Referrer-Policy"], "no-referrer")
            policy = answer.headers["Content-Security-Policy"]
            self.assertIn("default-src 'none'", policy)
            self.assertIn("script-src 'self';", policy)
            self.assertNotIn("unsafe-inline", policy)
        for path in ("/api/channels", "/api/status", "/api/search?kw=Film&stream=1"):
            self.assertEqual(requests.get(self.origin + path, timeout=30).status_code, 401, path)


if __name__ == "__main__":
    unittest.main()
