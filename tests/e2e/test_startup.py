"""Start-up of the shipped binary: command line, settings, proxy, port."""

import os
import re
import shutil
import socket
import tempfile
import unittest

import service

LOG_RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ", re.M)
HELP_TEXTS = [
    "Authorization string for the session",
    "Proxy in the format: type:host:port. Type can be 'socks4', 'socks5', or 'http'.",
    "start port default 9999",
    "Enable QR code login",
    "Disable pic server",
]
UNSUPPORTED = "Unsupported proxy type. Use 'socks4', 'socks5', or 'http'."


class CommandLine(unittest.TestCase):
    def test_help_goes_to_stdout_and_exits_zero(self):
        for flag in ("-h", "--help"):
            result = service.run([flag])
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, "")
            for text in HELP_TEXTS:
                self.assertIn(text, result.stdout)

    def test_usage_errors_exit_two_before_logging(self):
        cases = [["--bogus"], ["extra"], ["--auth"], ["--port"], ["--port", "abc"], ["--qr=1"],
                 ["--picNone", "x"], ["--port", "12", "--port", "13"]]
        for args in cases:
            with self.subTest(args=args):
                result = service.run(args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("Usage: chanrelay"), result.stderr)
                self.assertIsNone(LOG_RECORD.search(result.stderr))
                self.assertEqual(result.stdout, "")


    def test_a_channels_file_line_that_names_no_username_stops_the_start(self):
        folder = tempfile.mkdtemp(prefix="chanrelay-start-list-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "channels.txt")
        with open(path, "w", encoding="utf-8-sig") as out:  # with a byte order mark, as Windows editors save
            out.write("# the default list\nbeta  # trailing comment\nhttps://t.me/many\nnot a name\n")
        for args, named in ((["--channels-file", path], f"--channels-file: {path} line 4: 'not a name'"),
                            (["--channels", "beta,t.me/+invite"], "--channels: 'beta,t.me/+invite': 't.me/+invite'")):
            with self.subTest(args=args):
                result = service.run(args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(named, result.stderr)
                self.assertIsNone(LOG_RECORD.search(result.stderr))


class Settings(unittest.TestCase):
    def test_missing_or_malformed_credentials_name_the_variable(self):
        cases = [({"API_ID": ""}, "API_ID"), ({"API_ID": "12a"}, "API_ID"), ({"API_HASH": ""}, "API_HASH"),
                 ({"API_HASH": "0123456789ABCDEF0123456789ABCDEF"}, "API_HASH"),
                 ({"API_HASH": "0123456789abcdef"}, "API_HASH")]
        for extra, variable in cases:
            with self.subTest(extra=extra):
                result = service.run([], env=service.environment(extra))
                self.assertEqual(result.returncode, 2)
                self.assertIn(variable, result.stderr)
                self.assertIsNone(LOG_RECORD.search(result.stderr))


class ProxySetting(unittest.TestCase):
    def test_malformed_proxies_end_the_program(self):
        cases = [("SOCKS5:h:1", True), ("https:h:1", True), ("h:1", False), ("socks5:h:1/", False),
                 ("ftp:h:port", False), ("socks5:u:p@h:1", False)]
        for value, unsupported in cases:
            with self.subTest(value=value):
                result = service.run(["--proxy", value])
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(UNSUPPORTED in result.stderr, unsupported, result.stderr)


class Listening(unittest.TestCase):
    def test_port_zero_listens_at_9999(self):
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", 9999))
            except OSError:
                self.skipTest("port 9999 is in use on this machine")
        with service.Service(port=0) as running:
            self.assertEqual(running.port, 9999)
            status, _, _ = running.get("/nowhere")
            self.assertEqual(status, 404)

    def test_a_port_that_cannot_be_bound_ends_the_process(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            for port in (str(busy), "-1", "65536"):
                with self.subTest(port=port):
                    result = service.run(["--port", port])
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("cannot listen", result.stderr)

    def test_search_before_sign_in_answers_empty_results(self):
        with service.Service() as running:
            status, body = running.get_json("/?keyword=k&channelUsername=a,b")
            self.assertEqual(status, 200)
            self.assertEqual(body, {"results": ["", ""]})
            self.assertRegex(running.stderr(), LOG_RECORD)
            status, body = running.get_json("/")
            self.assertEqual((status, body), (400, {"error": "请提供关键词"}))


if __name__ == "__main__":
    unittest.main()
