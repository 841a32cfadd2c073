"""The records the log promises an operator, from the shipped binary against
the stand-in libtdjson: the connection's first state and each change (through
a proxy too), a video stream that fails after its headers, and /health once
Telegram has ended the session."""

import http.client
import json
import re
import time
import unittest

import service
from test_telegram_conditions import CHANNEL_ID, LOG_PREFIX, ConditionCase, chat, fixture

CONNECTION_RECORD = re.compile(LOG_PREFIX + r"(\w+) - Telegram connection: (.*)$", re.M)


def connection_records(log):
    return [f"{level} {text}" for level, text in CONNECTION_RECORD.findall(log)]


class LogRecords(ConditionCase):
    def wait_for_log(self, running, pattern, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, running.stderr()):
                return running.stderr()
            time.sleep(0.05)
        self.fail(f"no {pattern!r} in the log:\n{running.stderr()}")

    def test_the_first_state_and_each_change_are_told_once(self):
        # The sign-in reopens TDLib's instance to save the session; that is
        # no change of the connection.
        running = self.signed_in(fixture())
        self.assertEqual(connection_records(running.stderr()), ["INFO connecting", "INFO ready"])

    def test_a_proxy_is_named_with_its_host_and_port(self):
        port = service.free_port()  # nothing listens there; the stand-in never dials it
        address = f"127.0.0.1:{port}"
        for down in (False, True):
            with self.subTest(connection_down=down):
                running = self.start(fixture(connection={"down": down}), typed=(),
                                     args=["--proxy", f"socks5://{address}"])
                if down:
                    log = self.wait_for_log(running, r"WARNING - no connection to Telegram")
                    self.assertEqual(connection_records(log), [f"INFO connecting to the proxy {address}"])
                    self.assertRegex(log, LOG_PREFIX + re.escape(
                        f"WARNING - no connection to Telegram after 10 s (TDLib is connecting to the proxy "
                        f"{address}); check the network and the proxy setting"))
                else:
                    log = self.wait_for_log(running, r"(?s)connecting to the proxy .*Telegram connection: ready")
                    # The proxy is in use from the first connection: nothing
                    # goes out directly before it.
                    self.assertEqual(connection_records(log),
                                     [f"INFO connecting to the proxy {address}", "INFO ready"])
                running.stop()

    def test_a_stream_that_fails_after_its_headers_leaves_one_warning(self):
        # Every download meets the wait, as Telegram keeps a wait in force.
        wait = {"on": "download", "seconds": 120, "times": 1000}
        data = fixture(channels={"demo": chat(CHANNEL_ID, flood_wait=wait)})
        running = self.signed_in(data)
        connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=30)
        connection.request("GET", "/video?channelUsername=demo&id=3")
        answer = connection.getresponse()
        self.assertEqual((answer.status, answer.getheader("Content-Length")), (200, "5000"))
        with self.assertRaises(http.client.IncompleteRead) as short:
            answer.read()
        self.assertEqual(len(short.exception.partial), 0)
        connection.close()
        log = self.wait_for_log(running, r"WARNING - /video: ")
        self.assertEqual(len(re.findall(r"WARNING - /video: ", log)), 1, log)
        self.assertRegex(log, LOG_PREFIX + re.escape(
            "WARNING - /video: the stream of post 3 ended after 0 of 5000 bytes: "
            "TDLib did not download bytes 0 to 4999 of the file\n"))

    def test_health_tells_the_truth_after_a_revocation(self):
        running = self.signed_in(fixture(revoke_after_ms=1000))
        # The sign-in reopens TDLib's instance to save the session: health
        # may tell "connecting" for a moment before it is ready.
        deadline = time.time() + 0.8
        while True:
            status, body = running.get_json("/health")
            if status == 200 or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual((status, body["connection"], body["connected"]), (200, "ready", True))
        self.wait_for_log(running, "Telegram ended this account's session")
        status, body = running.get_json("/health")
        self.assertEqual(status, 503)
        self.assertEqual((body["signed_in"], body["connected"], body["connection"]), (False, False, "closed"))


if __name__ == "__main__":
    unittest.main()
