"""Sign-in of the shipped binary against the stand-in libtdjson: the session
file, --auth, console prompts, QR codes and GET /login."""

import json
import os
import pty
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import time
import unittest

import service

SESSION_FILE = "12345_session_0.txt"
PHONE = "+15550000000"
CODE = "22222"
QR_LINK = re.compile(r"二维码链接为：(\S+)\n")


def console_answers(*lines):
    """A file holding what a user types at the console prompts."""
    typed = tempfile.NamedTemporaryFile("w", prefix="chanrelay-stdin-", delete=False)
    typed.write("".join(line + "\n" for line in lines))
    typed.close()
    return typed.name


class SignInCase(unittest.TestCase):
    fixture_data = {"me": {"first_name": "Ada"},
                    "sign_in": {"phone": PHONE, "code": CODE, "password": None}}

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-e2e-session-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.fixture = service.write_fixture(self.folder, self.fixture_data)

    def start(self, args=(), typed=(PHONE, CODE)):
        """The service in the test's folder, with `typed` on its stdin."""
        stdin_path = console_answers(*typed)
        self.addCleanup(os.unlink, stdin_path)
        stdin = open(stdin_path)
        self.addCleanup(stdin.close)
        running = service.Service(args=list(args), env=service.environment(fixture=self.fixture), cwd=self.folder,
                                  stdin=stdin)
        self.addCleanup(running.stop)
        return running

    def session_path(self):
        return os.path.join(self.folder, SESSION_FILE)

    def session_content(self):
        with open(self.session_path(), encoding="utf-8") as f:
            return f.read()

    def wait_signed_in(self, running):
        deadline = time.time() + 20
        while time.time() < deadline:
            status, _, body = running.get("/login")
            if status == 200 and body.decode() == "已登录":
                return
            time.sleep(0.05)
        self.fail("never signed in:\n" + running.stdout() + running.stderr())

    def sign_in_on_console(self, args=()):
        """A fresh sign-in by console prompts; gives the saved session string."""
        running = self.start(args)
        running.wait_for_stdout(f"会话信息已保存: {SESSION_FILE}\n")
        self.wait_signed_in(running)
        running.stop()
        return running, self.session_content()


class ConsoleSignIn(SignInCase):
    def test_without_session_file_signs_in_and_saves_the_session(self):
        running, session = self.sign_in_on_console()
        out = running.stdout()
        self.assertTrue(out.startswith("重新授权\n"), out)
        self.assertNotIn("会话失效或无效", out)
        self.assertRegex(session, r"^1[A-Za-z0-9_=-]+$")  # one line, nothing around it
        self.assertEqual(stat.S_IMODE(os.stat(self.session_path()).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted(["fixture.json", "stdout.txt", "stderr.txt", SESSION_FILE]))
        self.assertNotIn(session, out + running.stderr())

    def test_health_never_falls_back_once_signed_in(self):
        # The instance reopened to save the session takes 0.4 s to connect
        # again: a monitor polling meanwhile still sees the service as it is.
        data = json.loads(json.dumps(self.fixture_data))
        data["connection"] = {"connect_ms": 400}
        self.fixture = service.write_fixture(self.folder, data)
        running = self.start()
        answers, deadline, settled = [], time.time() + 20, None
        while time.time() < deadline and (settled is None or time.time() < settled):
            status, body = running.get_json("/health")
            answers.append((status, body["signed_in"], body["connection"]))
            if status == 200 and settled is None:
                settled = time.time() + 1.0  # and on for a while
            time.sleep(0.01)
        signed_in = [i for i, (_, yes, _) in enumerate(answers) if yes]
        self.assertTrue(signed_in, running.stdout() + running.stderr())
        after = answers[signed_in[0]:]
        self.assertEqual([a for a in after if a[0] != 200], [], answers)
        self.assertEqual(after[0], (200, True, "ready"))

    def test_second_start_reads_the_session_file(self):
        _, session = self.sign_in_on_console()
        before = os.stat(self.session_path())
        running = self.start(typed=())
        running.wait_for_stdout("当前登录用户: Ada\n")
        self.wait_signed_in(running)
        self.assertEqual(running.stdout(), f"会话信息已加载: {SESSION_FILE}\n当前登录用户: Ada\nAda\n")
        self.assertEqual(self.session_content(), session)
        self.assertEqual(os.stat(self.session_path()).st_mtime_ns, before.st_mtime_ns)

    def test_blank_session_file_counts_as_none(self):
        for content in ("", " \n\t\n"):
            with self.subTest(content=content):
                with open(self.session_path(), "w") as f:
                    f.write(content)
                running, session = self.sign_in_on_console()
                self.assertTrue(running.stdout().startswith("重新授权\n"), running.stdout())
                self.assertRegex(session, r"^1[A-Za-z0-9_=-]+$")

    def test_auth_option(self):
        _, session = self.sign_in_on_console()
        with self.subTest(auth="empty: the file is read"):
            running = self.start(["--auth", ""], typed=())
            running.wait_for_stdout("当前登录用户: Ada\n")
            running.stop()
        with self.subTest(auth="valid: used, the file not read and left alone"):
            os.rename(self.session_path(), self.session_path() + ".kept")
            os.mkdir(self.session_path())  # unreadable, so reading it would end the sign-in
            running = self.start(["--auth", session], typed=())
            running.wait_for_stdout("当前登录用户: Ada\n")
            self.assertTrue(running.stdout().startswith(f"会话信息已加载: {SESSION_FILE}\n"))
            self.wait_signed_in(running)
            running.stop()
            self.assertTrue(os.path.isdir(self.session_path()))
            os.rmdir(self.session_path())
            os.rename(self.session_path() + ".kept", self.session_path())
        with self.subTest(auth="invalid: a fresh sign-in rewrites the file"):
            with open(self.session_path(), "w") as stale:
                stale.write("stale")
            running, fresh = self.sign_in_on_console(["--auth", "1garbage"])
            out = running.stdout()
            self.assertRegex(out, r"^会话失效或无效: .+\n重新授权\n")
            self.assertNotIn("1garbage", out + running.stderr())
            # The stale content was replaced by the fresh session.
            self.assertRegex(fresh, r"^1[A-Za-z0-9_=-]+$")

    def test_unreadable_session_file_ends_the_sign_in_but_not_the_server(self):
        os.mkdir(self.session_path())
        running = self.start(typed=())
        status, body = running.get_json("/login")
        self.assertEqual((status, body), (404, {"error": "No QR login process found"}))
        status, body = running.get_json("/?keyword=k&channelUsername=demo")
        self.assertEqual((status, body), (200, {"results": [""]}))
        time.sleep(0.5)
        self.assertIsNone(running.process.poll())
        self.assertEqual(running.stdout(), "")


class AbruptEnd(SignInCase):
    """A stop in the middle of the sign-in leaves nothing behind."""

    fixture_data = {"me": {"first_name": "Ada"},
                    "sign_in": {"phone": PHONE, "code": CODE, "password": "pw"}}

    def test_a_stop_at_the_password_prompt_turns_the_echo_back_on(self):
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, terminal)
        running = service.Service(env=service.environment(fixture=self.fixture), cwd=self.folder, stdin=terminal)
        self.addCleanup(running.stop)
        os.write(controller, f"{PHONE}\n{CODE}\n".encode())
        running.wait_for_stdout("Enter your two-step verification password: ")
        echo = lambda: termios.tcgetattr(terminal)[3] & termios.ECHO  # noqa: E731
        deadline = time.time() + 10
        while echo() and time.time() < deadline:
            time.sleep(0.02)
        self.assertFalse(echo())  # the password is not shown as it is typed
        running.process.send_signal(signal.SIGTERM)
        self.assertEqual(running.process.wait(timeout=20), 0)
        self.assertTrue(echo())

    def test_a_second_signal_while_the_session_is_saved_removes_the_new_file(self):
        # The disk takes long to sync the new session file; meanwhile the
        # service is stopped, and stopped again at once.
        typed = console_answers(PHONE, CODE, "pw")
        self.addCleanup(os.unlink, typed)
        stdin = open(typed)
        self.addCleanup(stdin.close)
        env = service.environment({"LD_PRELOAD": service.SLOW_FSYNC, "SLOW_FSYNC_PATH": SESSION_FILE + ".new-",
                                   "SLOW_FSYNC_MS": "4000"}, fixture=self.fixture)
        running = service.Service(env=env, cwd=self.folder, stdin=stdin)
        self.addCleanup(running.stop)
        new_files = lambda: [name for name in os.listdir(self.folder) if ".new-" in name]  # noqa: E731
        deadline = time.time() + 20
        while not new_files() and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(new_files(), running.stdout())
        running.process.send_signal(signal.SIGTERM)
        time.sleep(0.5)  # two signals sent together may arrive as one
        self.assertIsNone(running.process.poll())  # still syncing
        running.process.send_signal(signal.SIGTERM)
        self.assertEqual(running.process.wait(timeout=10), 128 + signal.SIGTERM)
        self.assertEqual(new_files(), [])
        self.assertFalse(os.path.exists(self.session_path()))  # never written whole, so never in place


class QrSignIn(SignInCase):
    def qr_fixture(self, confirm_on_link, renew_after_ms):
        data = json.loads(json.dumps(self.fixture_data))
        data["sign_in"]["qr"] = {"confirm_on_link": confirm_on_link, "confirm_after_ms": 500,
                                 "renew_after_ms": renew_after_ms}
        self.fixture = service.write_fixture(self.folder, data)

    def pending_links(self, running, count):
        deadline = time.time() + 30
        while time.time() < deadline:
            links = QR_LINK.findall(running.stdout())
            if len(links) >= count:
                return links
            time.sleep(0.02)
        self.fail("QR code never drawn:\n" + running.stdout())

    def test_confirmed_in_the_first_attempt(self):
        self.qr_fixture(confirm_on_link=1, renew_after_ms=30000)
        running = self.start(["--qr"], typed=())
        [link] = self.pending_links(running, 1)
        status, headers, body = running.get("/login")
        self.assertEqual((status, body.decode()), (200, link))
        running.wait_for_stdout(f"会话信息已保存: {SESSION_FILE}\n")
        self.wait_signed_in(running)
        out = running.stdout()
        self.assertIn("▀", out)
        self.assertNotIn("扫码等待失败", out)
        self.assertIn(f"二维码链接为：{link}\n请扫描以上二维码进行登录\n会话信息已保存: {SESSION_FILE}\n", out)
        self.assertEqual(stat.S_IMODE(os.stat(self.session_path()).st_mode), 0o600)

    def test_confirmed_in_the_second_attempt(self):
        self.qr_fixture(confirm_on_link=2, renew_after_ms=1000)
        running = self.start(["--qr"], typed=())
        first = self.pending_links(running, 1)[0]
        self.assertEqual(running.get("/login")[2].decode(), first)
        links = self.pending_links(running, 2)
        self.assertNotEqual(links[0], links[1])
        self.assertEqual(running.get("/login")[2].decode(), links[1])
        running.wait_for_stdout(f"会话信息已保存: {SESSION_FILE}\n")
        self.wait_signed_in(running)
        out = running.stdout()
        self.assertEqual(out.count("扫码等待失败，重新生成二维码: "), 1)
        self.assertNotIn("超过最大重试次数", out)


if __name__ == "__main__":
    unittest.main()
