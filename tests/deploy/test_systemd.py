"""The Debian package installed in a Debian 12 root booted under a real
systemd (systemd-nspawn, no network but its own loopback), the stand-in
libtdjson swapped in by a unit drop-in: settings, QR sign-in from the page,
the dynamic user and its session file, restarts, the journal, the unit's
exposure, remove and purge.

The steps build on each other, in the order of their names."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from deploy_root import (CREDENTIALS, QR_LINK, SESSION_FILE, SONAME, STAND_IN_DIR, base_root, check, make_package,
                         package_names, require, run, stand_in_packages)

# Where the test puts its files inside the root.
STAND_IN = "/opt/chanrelay-test"
DEB_IN_ROOT = "/root/chanrelay.deb"
SETTINGS = "/etc/chanrelay/chanrelay.env"
STATE = "/var/lib/private/chanrelay"
DROP_IN = """[Service]
Environment=LD_LIBRARY_PATH={0}/lib FAKE_TDJSON_FIXTURE={0}/fixture.json
"""
# The stand-in confirms the QR code by itself 6 s after it is shown, as a
# phone would: time enough to see the code on the page first.
FIXTURE = {"me": {"first_name": "Ada"},
           "sign_in": {"qr": {"confirm_on_link": 1, "confirm_after_ms": 6000, "renew_after_ms": 30000}}}
# A DynamicUser's id lies in this range (systemd.exec(5)).
DYNAMIC_UIDS = range(61184, 65520)
INSIDE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
              "DEBIAN_FRONTEND": "noninteractive", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"}


class Machine:
    """A root booted by systemd-nspawn on an overlay over the cached root, so
    the cached root stays as it was."""

    def __init__(self, lower, folder):
        self.folder = folder
        self.tree = os.path.join(folder, "tree")
        for name in ("upper", "work", "tree"):
            os.mkdir(os.path.join(folder, name))
        check(["mount", "-t", "overlay", "overlay", "-o",
               f"lowerdir={lower},upperdir={folder}/upper,workdir={folder}/work", self.tree])
        self.nspawn = self.leader = None
        self.console = os.path.join(folder, "console.txt")

    def path(self, inside):
        return os.path.join(self.tree, inside.lstrip("/"))

    def boot(self):
        with open(self.console, "w") as console:
            # --register=no and --keep-unit: no machined here, and nspawn
            # stays in this test's own cgroup.
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-D", self.tree, "-b", "--register=no", "--keep-unit", "--private-network",
                 "--console=pipe", "--machine=chanrelay-test"], stdin=subprocess.DEVNULL, stdout=console,
                stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while self.leader is None:
            if self.nspawn.poll() is not None or time.time() > deadline:
                raise AssertionError("the root did not boot:\n" + self.read_console())
            children = run(["ps", "-o", "pid=,comm=", "--ppid", str(self.nspawn.pid)]).stdout.split()
            if children[1:2] == ["systemd"]:
                self.leader = int(children[0])
            time.sleep(0.2)
        # systemctl answers once the booted systemd has made its socket.
        state = wait_for(lambda: self.run(["systemctl", "is-system-running", "--wait"]).stdout.strip(),
                         "the booted systemd to answer")
        if state not in ("running", "degraded"):
            raise AssertionError(f"the booted system is {state}:\n" + self.read_console())

    def read_console(self):
        with open(self.console, encoding="utf-8", errors="replace") as f:
            return f.read()

    def run(self, command, timeout=120):
        """`command` run inside the root, in all its namespaces."""
        return run(["nsenter", "-t", str(self.leader), "--all", "--root", "--wd", *command], timeout=timeout,
                   env=INSIDE_ENV)

    def check(self, command, timeout=120):
        result = self.run(command, timeout)
        if result.returncode != 0:
            raise AssertionError(f"{command} exited with {result.returncode}:\n{result.stdout}\n{result.stderr}")
        return result.stdout

    def get(self, target):
        """(status, body) of GET `target` on the service, by curl from the
        root's own network namespace."""
        result = run(["nsenter", f"--net=/proc/{self.leader}/ns/net", "curl", "-s", "-m", "10", "-w",
                      "\n%{http_code}", "http://127.0.0.1:9999" + target], timeout=30)
        body, _, status = result.stdout.rpartition("\n")
        return int(status or 0), body

    def unit(self, *properties):
        shown = self.check(["systemctl", "show", "chanrelay", "-p", ",".join(properties)])
        return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)

    def journal(self, invocation=None):
        match = [f"_SYSTEMD_INVOCATION_ID={invocation}"] if invocation else []
        return self.check(["journalctl", "-u", "chanrelay", "-o", "cat", "--no-pager", *match])

    def shut_down(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)  # nspawn asks the booted systemd to power off
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        run(["umount", "-l", self.tree])
        # What nspawn leaves behind without machined: its folder in /run and,
        # beside this process's cgroup, the container's, empty now (rmdir
        # refuses a cgroup that still holds a process).
        shutil.rmtree("/run/systemd/nspawn", ignore_errors=True)
        for top in nspawn_cgroups():
            for folder, _, _ in sorted(os.walk(top), key=lambda entry: -len(entry[0])):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass


def nspawn_cgroups():
    """The cgroups nspawn makes with --keep-unit, under this process's own in
    systemd's hierarchies."""
    with open("/proc/self/cgroup", encoding="utf-8") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "name=systemd":
                hierarchy = "/sys/fs/cgroup/systemd"
            elif controllers == "":
                unified = "/sys/fs/cgroup/unified"
                hierarchy = unified if os.path.isdir(unified) else "/sys/fs/cgroup"
            else:
                continue
            for name in ("payload", "supervisor"):
                yield os.path.join(hierarchy + path.rstrip("/"), name)


def wait_for(condition, what, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


class PackageUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(("systemd-nspawn", "systemd-container"), ("nsenter", "util-linux"), ("curl", "curl"))
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-nspawn-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        deb = make_package(cls.folder)
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        lower = base_root(package_names(depends) | stand_in_packages())
        cls.machine = Machine(lower, tempfile.mkdtemp(dir=cls.folder))
        cls.addClassCleanup(cls.machine.shut_down)
        os.makedirs(cls.machine.path(STAND_IN + "/lib"))
        shutil.copy(os.path.join(STAND_IN_DIR, SONAME), cls.machine.path(f"{STAND_IN}/lib/{SONAME}"))
        with open(cls.machine.path(STAND_IN + "/fixture.json"), "w", encoding="utf-8") as f:
            json.dump(FIXTURE, f)
        shutil.copy(deb, cls.machine.path(DEB_IN_ROOT))
        cls.machine.boot()
        # Offline: every dependency is in the root already.
        cls.machine.check(["apt-get", "install", "-y", DEB_IN_ROOT], timeout=300)
        drop_in = cls.machine.path("/etc/systemd/system/chanrelay.service.d/stand-in.conf")
        os.makedirs(os.path.dirname(drop_in))
        with open(drop_in, "w", encoding="utf-8") as f:
            f.write(DROP_IN.format(STAND_IN))
        cls.machine.check(["systemctl", "daemon-reload"])

    def settle(self):
        """The unit's state once it is no longer starting or stopping."""
        return wait_for(lambda: (lambda u: u if u["ActiveState"] not in ("activating", "deactivating") else None)(
            self.machine.unit("ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts", "MainPID")),
            "the unit to settle")

    def main_pid(self):
        return int(self.machine.unit("MainPID")["MainPID"])

    def test_1_settings_as_shipped_stop_it_for_good(self):
        # Type=exec: started once the binary runs, failed once it exits.
        self.assertEqual(self.machine.run(["systemctl", "start", "chanrelay"]).returncode, 0)
        failed = wait_for(lambda: (lambda u: u if u["ActiveState"] in ("failed", "inactive") else None)(
            self.machine.unit("ActiveState", "Result", "ExecMainStatus")), "the unit to stop")
        self.assertEqual((failed["ActiveState"], failed["Result"], failed["ExecMainStatus"]),
                         ("failed", "exit-code", "2"))
        # Past RestartSec: still no second try.
        time.sleep(6)
        self.assertEqual(self.machine.unit("NRestarts", "ActiveState"), {"NRestarts": "0", "ActiveState": "failed"})
        self.assertIn("API_ID", self.machine.journal())

    def test_2_signs_in_by_qr_code_from_the_page(self):
        with open(self.machine.path(SETTINGS), "a", encoding="utf-8") as f:
            f.write("".join(f"{key}={value}\n" for key, value in CREDENTIALS.items()))
        self.machine.check(["systemctl", "reset-failed", "chanrelay"])
        self.machine.check(["systemctl", "enable", "--now", "chanrelay"])
        status, page = wait_for(lambda: (lambda r: r if 'data-state="pending"' in r[1] else None)(
            self.machine.get("/login/qr")), "the QR code on the page")
        self.assertEqual(status, 200)
        self.assertIn("<svg", page)
        [link] = re.findall(r"<code>(tg://login\?token=[^<]+)</code>", page)
        # The same code as in the journal, where an operator reads it.
        self.assertEqual(QR_LINK.findall(self.machine.journal()), [link])
        wait_for(lambda: 'data-state="signed-in"' in self.machine.get("/login/qr")[1], "the page to say 已登录")
        status, health = wait_for(lambda: (lambda r: r if r[0] == 200 else None)(self.machine.get("/health")),
                                  "/health 200")
        self.assertTrue(json.loads(health)["signed_in"])
        PackageUnderSystemd.first_invocation = self.machine.unit("InvocationID")["InvocationID"]

    def test_3_runs_as_a_dynamic_user_with_its_session_in_the_state_directory(self):
        pid = self.main_pid()
        status = self.machine.check(["cat", f"/proc/{pid}/status"])
        uids = set(re.search(r"(?m)^Uid:\s+(.*)$", status).group(1).split())
        [uid] = uids  # real, effective, saved and file system id alike
        self.assertIn(int(uid), DYNAMIC_UIDS)
        self.assertEqual(os.readlink(self.machine.path("/var/lib/chanrelay")), "private/chanrelay")
        session = os.stat(self.machine.path(f"{STATE}/{SESSION_FILE}"))
        self.assertEqual((session.st_mode & 0o777, session.st_uid), (0o600, int(uid)))
        self.assertEqual(os.stat(self.machine.path(STATE)).st_mode & 0o777, 0o700)

    def test_4_journal_holds_the_records(self):
        journal = self.machine.journal(self.first_invocation)
        for record in ("重新授权", "会话信息已保存: " + SESSION_FILE, " - INFO - Telegram connection: ready"):
            self.assertIn(record, journal)
        self.assertRegex(journal, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - ")

    def test_5_restart_reuses_the_session(self):
        before = self.main_pid()
        self.machine.check(["systemctl", "restart", "chanrelay"])
        self.assertNotEqual(self.main_pid(), before)
        wait_for(lambda: self.machine.get("/health")[0] == 200, "/health 200 after the restart")
        journal = self.machine.journal(self.machine.unit("InvocationID")["InvocationID"])
        self.assertIn("会话信息已加载: " + SESSION_FILE, journal)
        self.assertIsNone(QR_LINK.search(journal))

    def test_6_killed_it_is_started_again(self):
        before = self.settle()
        self.machine.check(["kill", "-KILL", before["MainPID"]])
        wait_for(lambda: (lambda u: u["NRestarts"] == str(int(before["NRestarts"]) + 1)
                          and u["ActiveState"] == "active")(self.machine.unit("NRestarts", "ActiveState")),
                 "systemd to start it again")
        self.assertNotEqual(self.main_pid(), int(before["MainPID"]))
        wait_for(lambda: self.machine.get("/health")[0] == 200, "/health 200 after the restart")

    def test_7_exposure_is_at_most_two(self):
        report = self.machine.run(["systemd-analyze", "security", "--no-pager", "chanrelay.service"]).stdout
        found = re.search(r"Overall exposure level for chanrelay\.service: (\d+\.\d)", report)
        self.assertIsNotNone(found, report)
        self.assertLessEqual(float(found.group(1)), 2.0, report)

    def test_8_remove_keeps_and_purge_deletes_settings_and_session(self):
        session = self.machine.path(f"{STATE}/{SESSION_FILE}")
        self.machine.check(["apt-get", "remove", "-y", "chanrelay"], timeout=300)
        self.assertEqual(self.machine.unit("ActiveState", "LoadState"),
                         {"ActiveState": "inactive", "LoadState": "not-found"})
        self.assertFalse(os.path.exists(self.machine.path("/usr/bin/chanrelay")))
        self.assertTrue(os.path.isfile(session))
        with open(self.machine.path(SETTINGS), encoding="utf-8") as f:
            self.assertIn("API_ID=12345", f.read())
        self.machine.check(["apt-get", "purge", "-y", "chanrelay"], timeout=300)
        for gone in (SETTINGS, STATE, "/var/lib/chanrelay"):
            self.assertFalse(os.path.lexists(self.machine.path(gone)), gone)


if __name__ == "__main__":
    unittest.main()
