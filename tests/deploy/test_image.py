"""The container image, built by scripts/image with podman from the Debian
package and the cached Debian 12 root as its base, run against the stand-in
libtdjson with no network but the container's own loopback: QR sign-in, the
health check, a user that is not root, the session across a restart.

The steps build on each other, in the order of their names."""

import hashlib
import json
import os
import re
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

from deploy_root import (BUILD_DIR, CREDENTIALS, QR_LINK, ROOT_STAMP, SESSION_FILE, SONAME, STAND_IN_DIR, base_root,
                         check, make_package, package_names, require, run, stand_in_packages)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = "localhost/chanrelay-deploy-test"
BASE_IMAGE = "localhost/chanrelay-deploy-test-base"
PODMAN_NPROC = 32768
FIXTURE = {"me": {"first_name": "Ada"},
           "sign_in": {"qr": {"confirm_on_link": 1, "confirm_after_ms": 6000, "renew_after_ms": 30000}}}


def containers_conf(path):
    """podman's settings for this machine: runc (crun refuses its hybrid
    cgroups), and container limits that need no CAP_SYS_RESOURCE, which root
    lacks here: open files no more than this process may have, processes no
    more than the 32768 podman keeps for itself when it cannot raise its own."""
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    nproc = min(resource.getrlimit(resource.RLIMIT_NPROC)[1], PODMAN_NPROC)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'[containers]\ndefault_ulimits = ["nofile={nofile}:{nofile}", "nproc={nproc}:{nproc}"]\n'
                '[engine]\nruntime = "runc"\n')


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(("podman", "podman"), ("runc", "runc"), ("nsenter", "util-linux"), ("curl", "curl"))
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-image-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.env = dict(os.environ, CONTAINERS_CONF=os.path.join(cls.folder, "containers.conf"))
        containers_conf(cls.env["CONTAINERS_CONF"])
        deb = make_package(cls.folder)
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        root = base_root(package_names(depends) | stand_in_packages())
        cls.base = cls.import_base(root)
        cls.suffix = f"{os.getpid()}"
        cls.container, cls.volume = f"chanrelay-deploy-test-{cls.suffix}", f"chanrelay-deploy-test-{cls.suffix}"
        cls.addClassCleanup(cls.podman, "volume", "rm", "-f", cls.volume)
        cls.addClassCleanup(cls.podman, "rm", "-f", "-t", "0", cls.container)
        cls.addClassCleanup(cls.podman, "rmi", "-f", f"{IMAGE}:{cls.suffix}")
        # The script a user runs, given the package made here; offline.
        cls.built = run([os.path.join(SOURCE_DIR, "scripts", "image"), "--build-arg", f"BASE={cls.base}",
                         "--network=none"], timeout=900,
                        env=dict(cls.env, CHANRELAY_DEB=deb, CHANRELAY_IMAGE=f"{IMAGE}:{cls.suffix}"))
        if cls.built.returncode != 0:
            raise AssertionError(f"scripts/image failed:\n{cls.built.stdout}\n{cls.built.stderr}")
        stand_in = os.path.join(cls.folder, "stand-in")
        os.makedirs(stand_in)
        os.chmod(cls.folder, 0o755)
        shutil.copy(os.path.join(STAND_IN_DIR, SONAME), stand_in)
        with open(os.path.join(stand_in, "fixture.json"), "w", encoding="utf-8") as f:
            json.dump(FIXTURE, f)
        cls.stand_in = stand_in
        cls.podman("run", "-d", "--name", cls.container, *cls.run_arguments(cls.volume))

    @classmethod
    def run_arguments(cls, volume):
        """`podman run`'s arguments for the image with the state in `volume`,
        no network and the stand-in libtdjson."""
        return ["--network=none", "-v", f"{volume}:/var/lib/chanrelay", "-v", f"{cls.stand_in}:/opt/chanrelay-test:ro",
                "-e", "LD_LIBRARY_PATH=/opt/chanrelay-test", "-e", "FAKE_TDJSON_FIXTURE=/opt/chanrelay-test/fixture.json",
                *[f"--env={key}={value}" for key, value in CREDENTIALS.items()], f"{IMAGE}:{cls.suffix}"]

    @classmethod
    def podman(cls, *arguments, timeout=300):
        return check(["podman", *arguments], timeout=timeout, env=cls.env)

    @classmethod
    def import_base(cls, root):
        """The cached root as an image, imported once per content of the root."""
        stamp = os.path.join(root, ROOT_STAMP)
        with open(stamp, "rb") as f:
            tag = hashlib.sha256(f.read() + str(os.stat(stamp).st_mtime_ns).encode()).hexdigest()
        image = f"{BASE_IMAGE}:{tag[:16]}"
        if run(["podman", "image", "exists", image], env=cls.env).returncode != 0:
            # Those of roots made before.
            for old in run(["podman", "images", "--format", "{{.Repository}}:{{.Tag}}", BASE_IMAGE],
                           env=cls.env).stdout.split():
                run(["podman", "rmi", "-f", old], env=cls.env)
            tar = subprocess.Popen(["tar", "-C", root, "--exclude", "./" + ROOT_STAMP, "-c", "."],
                                   stdout=subprocess.PIPE)
            imported = subprocess.run(["podman", "import", "-", image], stdin=tar.stdout, capture_output=True,
                                      text=True, env=cls.env, timeout=600)
            tar.stdout.close()
            if tar.wait() != 0 or imported.returncode != 0:
                raise AssertionError(f"podman import failed:\n{imported.stderr}")
        return image

    def pid(self):
        return int(self.podman("inspect", "-f", "{{.State.Pid}}", self.container).strip())

    def get(self, target):
        """(status, body) of GET `target`, by curl from the container's own
        network namespace."""
        result = run(["nsenter", f"--net=/proc/{self.pid()}/ns/net", "curl", "-s", "-m", "10", "-w",
                      "\n%{http_code}", "http://127.0.0.1:9999" + target], timeout=30)
        body, _, status = result.stdout.rpartition("\n")
        return int(status or 0), body

    def logs(self):
        result = run(["podman", "logs", self.container], env=self.env)
        return result.stdout + result.stderr

    def wait_for(self, condition, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                found = condition()
            except (ValueError, AssertionError):  # between the container's runs
                found = None
            if found:
                return found
            time.sleep(0.2)
        self.fail(f"timed out waiting for {what}; the container's log:\n{self.logs()}")

    def healthy(self):
        return run(["podman", "healthcheck", "run", self.container], env=self.env).returncode == 0

    def test_1_image_carries_the_settings_of_the_service(self):
        [image] = json.loads(self.podman("image", "inspect", f"{IMAGE}:{self.suffix}"))
        config = image["Config"]
        self.assertEqual(config["WorkingDir"], "/var/lib/chanrelay")
        self.assertIn("/var/lib/chanrelay", config["Volumes"])
        self.assertNotIn(config.get("User", ""), ("", "root", "0"))
        self.assertIn("--qr", " ".join(config["Entrypoint"]))
        # Kept by the docker format only, which scripts/image asks podman for.
        self.assertIn("/health", " ".join(image["Healthcheck"]["Test"]))

    def test_2_signs_in_by_qr_code_and_turns_healthy(self):
        # Before the sign-in: the code in the log (docker logs, podman logs)
        # and on the page; /health 503 and the health check failing.
        link = self.wait_for(lambda: QR_LINK.search(self.logs()), "the QR code in the log").group(1)
        status, page = self.get("/login/qr")
        self.assertEqual(status, 200)
        self.assertIn(f"<code>{link}</code>", page)
        self.assertEqual(self.get("/health")[0], 503)
        self.assertFalse(self.healthy())
        self.wait_for(lambda: self.get("/health")[0] == 200, "/health 200")
        self.assertTrue(self.healthy())
        self.assertIn("会话信息已保存: " + SESSION_FILE, self.logs())

    def test_3_service_is_not_root_and_its_session_is_in_the_volume(self):
        with open(f"/proc/{self.pid()}/status", encoding="utf-8") as f:
            uids = set(re.search(r"(?m)^Uid:\s+(.*)$", f.read()).group(1).split())
        [uid] = uids
        self.assertNotEqual(uid, "0")
        self.assertEqual(self.podman("exec", self.container, "id", "-u").strip(), uid)
        listed = self.podman("exec", self.container, "stat", "-c", "%a %u %n", SESSION_FILE).split()
        self.assertEqual(listed, ["600", uid, SESSION_FILE])
        mountpoint = self.podman("volume", "inspect", "-f", "{{.Mountpoint}}", self.volume).strip()
        self.assertTrue(os.path.isfile(os.path.join(mountpoint, SESSION_FILE)))

    def test_4_session_survives_a_restart(self):
        self.podman("restart", "-t", "20", self.container)
        self.wait_for(lambda: self.get("/health")[0] == 200, "/health 200 after the restart")
        logs = self.logs()
        self.assertEqual(logs.count("会话信息已加载: " + SESSION_FILE), 1, logs)
        self.assertEqual(len(QR_LINK.findall(logs)), 1, logs)
        self.assertTrue(self.healthy())

    def test_5_takes_a_session_file_handed_over_as_the_operations_guide_says(self):
        # The session file of test 2, taken out and put into a new volume by
        # the guide's command: the new container signs in from it.
        session = self.podman("exec", self.container, "cat", SESSION_FILE)
        volume, container = self.volume + "-handed", self.container + "-handed"
        self.addCleanup(self.podman, "volume", "rm", "-f", volume)
        self.addCleanup(self.podman, "rm", "-f", "-t", "0", container)
        handed = subprocess.run(["podman", "run", "--rm", "-i", "--network=none", "-v", f"{volume}:/var/lib/chanrelay",
                                 "--entrypoint", "sh", f"{IMAGE}:{self.suffix}", "-c",
                                 f"umask 077 && cat > {SESSION_FILE}"], input=session, text=True,
                                capture_output=True, env=self.env, timeout=120)
        self.assertEqual(handed.returncode, 0, handed.stderr)
        self.podman("run", "-d", "--name", container, *self.run_arguments(volume))
        Image.container, original = container, self.container
        try:
            self.wait_for(lambda: self.get("/health")[0] == 200, "/health 200 from the handed-over session")
            self.assertIn("会话信息已加载: " + SESSION_FILE, self.logs())
            self.assertIsNone(QR_LINK.search(self.logs()))
        finally:
            Image.container = original


if __name__ == "__main__":
    unittest.main()
