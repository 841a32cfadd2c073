"""Signed media links through the shipped binary: a link from /api/sign plays
in a client that has no token, its signature checks against an independent
HMAC of the documented canonical text, and neither the log nor the metrics
carry it."""

import hashlib
import hmac
import os
import sys
import tempfile
import time
import unittest
import urllib.parse
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
from test_telegram_conditions import chat  # noqa: E402

TOKEN = "e2e-s3cret"
FIXTURE = {"me": {"first_name": loadkit.FIRST_NAME}, "channels": {"demo": chat(-1001000000092)}}


def expected_sig(token, link_without_sig):
    key = hmac.new(token.encode(), b"chanrelay media link v1", hashlib.sha256).digest()
    return hmac.new(key, link_without_sig.encode(), hashlib.sha256).hexdigest()


class SignedLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with mock.patch.dict(os.environ, {"CHANRELAY_TOKEN": TOKEN}):
            cls.running = loadkit.start_service(FIXTURE, tempfile.mkdtemp(prefix="chanrelay-links-"))

    @classmethod
    def tearDownClass(cls):
        cls.running.stop()

    def sign(self, query):
        status, body = self.running.get_json(f"/api/sign?{query}&token={TOKEN}")
        self.assertEqual(status, 200, body)
        return body["url"]

    def test_a_signed_link_plays_without_the_token_and_only_unaltered(self):
        link = self.sign("path=/video&id=3&channelUsername=demo&ttl=600")
        unsigned, _, sig = link.rpartition("&sig=")
        self.assertEqual(sig, expected_sig(TOKEN, unsigned))
        exp = int(urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["exp"][0])
        self.assertAlmostEqual(exp, time.time() + 600, delta=5)

        status, headers, body = self.running.get(link, headers={"Range": "bytes=0-99"})
        self.assertEqual((status, len(body)), (206, 100))
        self.assertEqual(self.running.get(link.replace("id=3", "id=1"))[0], 401)
        self.assertEqual(self.running.get(link.replace("/video", "/down"))[0], 401)
        self.assertEqual(self.running.get(link.replace(f"exp={exp}", f"exp={exp + 60}"))[0], 401)
        self.assertEqual(self.running.get(link + "&token=wrong")[0], 401)
        # The right token beside the signature: two credentials, both valid.
        for target, bearer in ((link, {"Authorization": f"Bearer {TOKEN}"}), (f"{link}&token={TOKEN}", {})):
            status, _, body = self.running.get(target, headers={"Range": "bytes=0-99", **bearer})
            self.assertEqual((status, len(body)), (206, 100), target)
        self.assertEqual(self.running.get("/video?id=3&channelUsername=demo")[0], 401)
        # A link whose time is up, though its signature is right.
        stale = f"/video?id=3&channelUsername=demo&exp={int(time.time()) - 1}"
        self.assertEqual(self.running.get(f"{stale}&sig={expected_sig(TOKEN, stale)}")[0], 401)

        image = self.sign("path=/down&id=2&channelUsername=demo")
        status, headers, body = self.running.get(image)
        self.assertEqual((status, len(body)), (200, 600))

        # The signature stays out of the log and the metrics.
        self.assertNotIn(sig, self.running.stderr())
        self.assertNotIn(sig, self.running.stdout())
        status, _, metrics = self.running.get(f"/metrics?token={TOKEN}")
        self.assertEqual(status, 200)
        self.assertNotIn(sig.encode(), metrics)
        self.assertIn(b'route="/video",status="206"', metrics)

    def test_a_link_is_signed_only_for_a_request_its_route_takes(self):
        cases = [
            ("path=/down&path=/video&id=3", "path is given more than once"),
            ("path=/video&id=3&ttl=5&ttl=600", "ttl is given more than once"),
            ("path=/video&channelUsername=media", "id is missing or not a decimal integer: /video needs it"),
        ]
        for query, error in cases:
            with self.subTest(query):
                status, body = self.running.get_json(f"/api/sign?{query}&token={TOKEN}")
                self.assertEqual((status, body), (400, {"error": error}))


if __name__ == "__main__":
    unittest.main()
