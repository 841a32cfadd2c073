"""A real player: headless Chromium plays a WebM (VP9) from GET /video, with
the stand-in fetching it at Telegram's pace, seeks to the middle and plays on
from there; the service saw the player's ranged requests."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import browser
import service
from test_media import CHAT_ID, CODE, PHONE, signed_in_service, video_message

POST, FILE_ID = 31, 41
DURATION = 20.0
MIDDLE = DURATION / 2


def make_webm(path, duration=DURATION, size="640x360", bitrate="8M"):
    """A VP9 WebM, by default of 20 s and about 20 MB (noise keeps it large, so that the player cannot have
    the middle before it seeks there), a key frame every second, its cues at the end as ffmpeg writes them."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc=duration={duration:g}:size={size}:rate=25", "-vf", "noise=alls=40:allf=t",
                    "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", bitrate, "-g", "25",
                    "-pix_fmt", "yuv420p", path], check=True, timeout=300)


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is needed to make the video")
class PlayerSeeks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-player-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.webm = os.path.join(cls.folder, "clip.webm")
        make_webm(cls.webm)
        size = os.path.getsize(cls.webm)
        fixture = {
            "me": {"first_name": "Ada"},
            "sign_in": {"phone": PHONE, "code": CODE, "password": None},
            "channels": {"demo": {"chat_id": CHAT_ID, "title": "Demo",
                                  "messages": [video_message(POST, FILE_ID, size, "clip.webm", "video/webm")]}},
            "files": {str(FILE_ID): {"path": cls.webm}},
            "download": {"part_rtt_ms": 80},
        }
        cache_dir = os.path.join(cls.folder, "tmp")
        os.mkdir(cache_dir)
        cls.running = signed_in_service(service.write_fixture(cls.folder, fixture), cache_dir)
        cls.addClassCleanup(cls.running.stop)

    def setUp(self):
        try:
            self.browser = browser.Browser()
        except browser.BrowserUnavailable as error:
            self.skipTest(f"Chromium cannot start here: {error}")
        self.addCleanup(self.browser.close)

    def test_playback_reaches_the_middle_after_a_seek(self):
        url = f"http://127.0.0.1:{self.running.port}/video?channelUsername=demo&id={POST}"
        # The page keeps its own record of the player's events. It comes from the service's own origin
        # (its answer to an unknown path, rewritten): from a data: page Chromium does not even ask
        # the loopback address for the video ("Format error" without a request).
        page = ("<!doctype html><video id=v muted preload=metadata></video><script>"
                "const v = document.getElementById('v'); window.seen = [];"
                "for (const e of ['loadedmetadata', 'seeking', 'seeked', 'playing', 'error'])"
                "  v.addEventListener(e, () => seen.push(e));"
                f"v.src = {url!r};</script>")
        self.browser.navigate(f"http://127.0.0.1:{self.running.port}/player")
        self.browser.evaluate(f"document.open(); document.write({page!r}); document.close(); true")
        duration = self.browser.wait_for("v.readyState >= 1 && v.duration", timeout=60)
        self.assertAlmostEqual(duration, DURATION, delta=0.2)
        logged_before = len(self.running.stderr())

        self.browser.evaluate(f"v.currentTime = {MIDDLE}; v.play(); true")
        self.browser.wait_for("seen.includes('seeked')", timeout=60)
        state = self.browser.wait_for(
            f"!v.error && !v.paused && v.readyState >= 3 && v.currentTime >= {MIDDLE + 0.5} && "
            "({time: v.currentTime, ready: v.readyState, seen: seen})", timeout=60)
        self.assertNotIn("error", state["seen"], state)
        self.assertGreaterEqual(state["ready"], 3, state)
        self.assertGreater(state["time"], MIDDLE, state)
        # Played from the middle on: never through the first half again.
        self.assertGreaterEqual(self.browser.evaluate("v.played.start(v.played.length - 1)"), MIDDLE - 1.0)

        # The player asked by ranges: from the start first, then, for its seek, from further on (the
        # cues at the end, the middle, or on from where it was, as Chromium chooses).
        log = self.running.stderr()
        self.assertRegex(log[:logged_before], r"Range requested: bytes=0-")
        size = os.path.getsize(self.webm)
        starts = [int(m) for m in re.findall(r"Range requested: bytes=(\d+)-", log[logged_before:])]
        self.assertTrue(any(0 < start < size for start in starts), (starts, size))
