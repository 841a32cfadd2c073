"""The Debian package, made by CPack from this build and checked from the
outside: its control data and files, the unpacked binary (alone and against
the stand-in libtdjson, started as the unit starts it), lintian and
systemd-analyze."""

import glob
import hashlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD_DIR = os.environ["CHANRELAY_BUILD_DIR"]
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
PINNED_TDJSON = os.path.realpath(os.environ["TDJSON_LIBRARY"])
FAKE_TDJSON_DIR = os.path.join(BUILD_DIR, "tests", "stand_in_tdjson", "lib")

SONAME = "libtdjson.so.1.8.67"
BINARY = "usr/bin/chanrelay"
LIBRARY = "usr/lib/chanrelay/" + SONAME
UNIT = "lib/systemd/system/chanrelay.service"
SETTINGS = "etc/chanrelay/chanrelay.env"
SESSION_FILE = "12345_session_0.txt"
CREDENTIALS = {"API_ID": "12345", "API_HASH": "0123456789abcdef0123456789abcdef"}
QR_LINK = re.compile(r"二维码链接为：(\S+)\n")
# The QR sign-in of the stand-in: confirmed half a second after the first code.
FIXTURE = ('{"me": {"first_name": "Ada"}, "sign_in": {"qr": {"confirm_on_link": 1, "confirm_after_ms": 500, '
           '"renew_after_ms": 30000}}}')


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


def bare_environment():
    """This environment without the loader's search path or credentials."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "API_ID", "API_HASH",
                                                             "CHANRELAY_TOKEN", "FAKE_TDJSON_FIXTURE")}


def unit_settings(path):
    """The keys of a unit file (its sections merged), each with its values in order."""
    settings = {}
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")):
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def environment_file(path):
    """The assignments of a systemd EnvironmentFile (no quoting is used in ours)."""
    values = {}
    with open(path, encoding="utf-8") as settings:
        for line in settings:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = value
    return values


def loaded_library(binary, env):
    """The file the loader picks for libtdjson when it starts `binary` with `env`."""
    listing = run(["ldd", binary], env=env)
    found = re.search(rf"^\s*{re.escape(SONAME)} => (\S+)", listing.stdout, re.M)
    return os.path.realpath(found.group(1)) if found else listing.stdout + listing.stderr


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(port, target):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


WORK = ROOT = CONTROL = DEB = None


def setUpModule():
    """Makes the package once for every test here and unpacks it."""
    global WORK, ROOT, CONTROL, DEB
    WORK = tempfile.mkdtemp(prefix="chanrelay-package-")
    made = run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", WORK])
    if made.returncode != 0:
        raise AssertionError(f"cpack failed:\n{made.stdout}\n{made.stderr}")
    [DEB] = glob.glob(os.path.join(WORK, "*.deb"))
    ROOT = os.path.join(WORK, "root")
    CONTROL = os.path.join(WORK, "control")
    subprocess.run(["dpkg-deb", "-x", DEB, ROOT], check=True)
    subprocess.run(["dpkg-deb", "-e", DEB, CONTROL], check=True)


def tearDownModule():
    shutil.rmtree(WORK, True)


class Package(unittest.TestCase):
    def path(self, relative):
        return os.path.join(ROOT, relative)

    def field(self, name):
        return run(["dpkg-deb", "-f", DEB, name]).stdout.strip()

    def folder(self):
        """A fresh folder of this test's own."""
        return tempfile.mkdtemp(dir=WORK)


class ControlData(Package):
    def test_fields(self):
        self.assertEqual(self.field("Package"), "chanrelay")
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())
        # Found by dpkg-shlibdeps from the binary's own libraries.
        depends = self.field("Depends")
        for package in ("libc6", "libqrencode4"):
            self.assertRegex(depends, rf"(^|, ){re.escape(package)}\b")
        self.assertNotIn("tdjson", depends)

    def test_settings_file_is_a_conffile_readable_by_root_alone(self):
        with open(os.path.join(CONTROL, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["/" + SETTINGS])
        listing = run(["dpkg-deb", "-c", DEB]).stdout
        self.assertRegex(listing, rf"(?m)^-rw------- root/root .* \./{re.escape(SETTINGS)}$")

    def test_maintainer_scripts_are_valid_shell(self):
        for name in ("postinst", "prerm", "postrm"):
            script = os.path.join(CONTROL, name)
            self.assertTrue(os.access(script, os.X_OK), name)
            checked = run(["sh", "-n", script])
            self.assertEqual(checked.returncode, 0, checked.stderr)


class Files(Package):
    def test_contents(self):
        for relative in (BINARY, LIBRARY, UNIT, SETTINGS, "usr/share/doc/chanrelay/README",
                         "usr/share/doc/chanrelay/copyright", "usr/share/doc/chanrelay/changelog.gz",
                         "usr/share/man/man1/chanrelay.1.gz"):
            self.assertTrue(os.path.isfile(self.path(relative)), relative)

    def test_library_is_the_pinned_one_unchanged(self):
        self.assertEqual(sha256(self.path(LIBRARY)), sha256(PINNED_TDJSON))

    def test_binary_finds_the_packaged_library_by_itself(self):
        dynamic = run(["readelf", "-d", self.path(BINARY)]).stdout
        self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib/chanrelay\]")
        self.assertIn(f"Shared library: [{SONAME}]", dynamic)
        self.assertEqual(loaded_library(self.path(BINARY), bare_environment()),
                         os.path.realpath(self.path(LIBRARY)))

    def test_help(self):
        result = run([self.path(BINARY), "--help"], env=bare_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Enable QR code login", result.stdout)
        self.assertIn("--port", result.stdout)


class AsTheUnitStartsIt(Package):
    """The unpacked binary run with the unit's command line, settings and
    working directory, the stand-in libtdjson swapped in for the real one."""

    def command_and_environment(self, settings, port):
        unit = unit_settings(self.path(UNIT))
        [exec_start] = unit["ExecStart"]
        env = bare_environment()
        env.update(settings)
        env["CHANRELAY_OPTIONS"] = f"--port {port}"
        env["LD_LIBRARY_PATH"] = FAKE_TDJSON_DIR
        # systemd's unquoted $NAME: the value's words.
        words = []
        for word in shlex.split(exec_start):
            words += env[word[1:]].split() if word.startswith("$") else [word]
        self.assertEqual(words[0], "/" + BINARY)
        words[0] = self.path(BINARY)
        # Never the real library here: it would reach for Telegram.
        self.assertEqual(loaded_library(words[0], env), os.path.realpath(os.path.join(FAKE_TDJSON_DIR, SONAME)))
        return words, env

    def test_shipped_settings_stop_the_service_for_good(self):
        settings = environment_file(self.path(SETTINGS))
        self.assertEqual((settings["API_ID"], settings["API_HASH"]), ("", ""))
        command, env = self.command_and_environment(settings, free_port())
        result = run(command, env=env, cwd=self.folder(), stdin=subprocess.DEVNULL)
        self.assertIn("API_ID", result.stderr)
        self.assertNotEqual(result.returncode, 0)
        # A restart would not mend the settings: systemd must not try.
        [prevented] = unit_settings(self.path(UNIT))["RestartPreventExitStatus"]
        self.assertIn(str(result.returncode), prevented.split())

    def test_signs_in_by_qr_code_and_keeps_the_session_in_the_working_directory(self):
        settings = environment_file(self.path(SETTINGS))
        settings.update(CREDENTIALS)
        port = free_port()
        command, env = self.command_and_environment(settings, port)
        case = self.folder()
        state = os.path.join(case, "state")
        os.mkdir(state)
        env["FAKE_TDJSON_FIXTURE"] = os.path.join(case, "fixture.json")
        with open(env["FAKE_TDJSON_FIXTURE"], "w", encoding="utf-8") as f:
            f.write(FIXTURE)
        self.out_path, self.err_path = os.path.join(case, "stdout.txt"), os.path.join(case, "stderr.txt")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(command, env=env, cwd=state, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err)
        try:
            link = self.wait_for(lambda: QR_LINK.search(self.read(self.out_path)))
            self.assertEqual(get(port, "/login"), (200, link.group(1)))
            self.wait_for(lambda: "会话信息已保存: " + SESSION_FILE in self.read(self.out_path))
            self.assertEqual(os.listdir(state), [SESSION_FILE])
            self.assertEqual(os.stat(os.path.join(state, SESSION_FILE)).st_mode & 0o777, 0o600)
            self.wait_for(lambda: get(port, "/login") == (200, "已登录"))
        finally:
            self.process.terminate()
            self.process.wait(timeout=20)

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, condition, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.assertIsNone(self.process.poll(), self.read(self.err_path))
            try:
                found = condition()
            except OSError:  # not listening yet
                found = None
            if found:
                return found
            time.sleep(0.1)
        self.fail("timed out; stderr:\n" + self.read(self.err_path))


class Lintian(Package):
    def test_no_errors(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (Debian package lintian; scripts/setup test installs it)")
        result = run(["lintian", "--display-info", DEB])
        report = result.stdout + result.stderr
        print(report)
        self.assertEqual([line for line in report.splitlines() if line.startswith("E:")], [], report)
        # The package's overrides silence only what they name.
        self.assertNotRegex(report, r"(unused|mismatched)-override")
        self.assertEqual(result.returncode, 0, report)


class SystemdUnit(Package):
    @classmethod
    def setUpClass(cls):
        if shutil.which("systemd-analyze") is None:
            raise unittest.SkipTest("systemd-analyze is not installed (Debian package systemd; "
                                    "scripts/setup test installs it)")
        # The unpacked tree as root, with systemd's own targets (the unit's
        # default dependencies, sysinit.target and the like) from this host.
        cls.root = tempfile.mkdtemp(dir=WORK)
        shutil.copytree(ROOT, cls.root, symlinks=True, dirs_exist_ok=True)
        units = os.path.join(cls.root, os.path.dirname(UNIT))
        for target in glob.glob("/lib/systemd/system/*.target"):
            shutil.copy(target, units)

    def verify(self, root):
        return run(["systemd-analyze", "verify", "--man=no", f"--root={root}", "chanrelay.service"])

    def test_verifies_without_a_word(self):
        result = self.verify(self.root)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_verify_would_notice_a_mistake(self):
        # The same tree with one key misspelt: the check above can fail here.
        broken = tempfile.mkdtemp(dir=WORK)
        shutil.copytree(self.root, broken, symlinks=True, dirs_exist_ok=True)
        unit = os.path.join(broken, UNIT)
        with open(unit, encoding="utf-8") as f:
            text = f.read()
        with open(unit, "w", encoding="utf-8") as f:
            f.write(text.replace("ProtectSystem=strict", "ProtectSytem=strict"))
        self.assertIn("Unknown key 'ProtectSytem'", self.verify(broken).stderr)

    def test_hardening(self):
        # Overall exposure on systemd's scale of 0 to 10, given in tenths: at
        # most 2.0 ("OK").
        result = run(["systemd-analyze", "security", "--offline=yes", f"--root={self.root}", "--threshold=20",
                      "chanrelay.service"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        unit = unit_settings(self.path(UNIT))
        self.assertEqual(unit["DynamicUser"], ["yes"])
        self.assertEqual(unit["StateDirectory"], ["chanrelay"])
        # The session file lands in the working directory: the state directory.
        self.assertEqual(unit["WorkingDirectory"], ["%S/chanrelay"])
        [settings] = unit["EnvironmentFile"]
        self.assertTrue(os.path.isfile(self.path(settings.lstrip("/"))), settings)


if __name__ == "__main__":
    unittest.main()
