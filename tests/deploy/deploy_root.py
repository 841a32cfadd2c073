"""What the deployment tests share: the Debian package made from this build,
and a Debian 12 root made once with debootstrap and kept under the build tree
(booted by systemd-nspawn, imported as the base image for podman)."""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["CHANRELAY_BUILD_DIR"]
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
STAND_IN_DIR = os.path.join(BUILD_DIR, "tests", "stand_in_tdjson", "lib")
ROOT = os.path.join(BUILD_DIR, "deploy-root")
# In the root: the packages it was made with, one a line. Written last, so a
# root without it is one whose making was cut short.
ROOT_STAMP = ".chanrelay-packages"
SUITE = "bookworm"
# A booted systemd, and what the tests run inside the root beside the package.
BASE_PACKAGES = {"systemd", "systemd-sysv", "dbus", "procps"}

SONAME = "libtdjson.so.1.8.67"
CREDENTIALS = {"API_ID": "12345", "API_HASH": "0123456789abcdef0123456789abcdef"}
SESSION_FILE = "12345_session_0.txt"
QR_LINK = re.compile(r"二维码链接为：(\S+)")


def run(command, timeout=600, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)


def check(command, timeout=600, **options):
    """`command`'s stdout; its output in the failure when it fails."""
    result = run(command, timeout=timeout, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command} exited with {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result.stdout


def require(*programs):
    """Skips the calling test class when this machine lacks one of `programs`."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("the deployment tests run as root (they mount, boot a root and run podman)")
    for program, package in programs:
        if shutil.which(program) is None:
            raise unittest.SkipTest(f"{program} is not installed (Debian package {package}; "
                                    "scripts/setup deploy installs it)")


def make_package(folder):
    """The .deb that CPack makes from this build, in `folder`; the one made
    for the whole pass when CTest made it first (CHANRELAY_DEPLOY_DEB)."""
    if os.environ.get("CHANRELAY_DEPLOY_DEB"):
        return os.environ["CHANRELAY_DEPLOY_DEB"]
    check([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", folder])
    [deb] = glob.glob(os.path.join(folder, "*.deb"))
    return deb


def package_names(depends):
    """The packages a Depends field names (the first of alternatives), a
    virtual package replaced by the one that provides it (debootstrap takes
    real packages only)."""
    names = {re.split(r"[\s(:]", item.split("|")[0].strip())[0] for item in depends.split(",") if item.strip()}
    return {providing_package(name) for name in names}


def providing_package(name):
    """`name`, or the package that provides it when it is a virtual one."""
    shown = run(["apt-cache", "showpkg", name]).stdout
    versions = re.search(r"(?ms)^Versions:\s*\n(.*?)^Reverse Depends:", shown)
    providers = re.search(r"(?ms)^Reverse Provides:\s*\n(\S+)", shown)
    if (versions is None or not versions.group(1).strip()) and providers:
        return providers.group(1)
    return name


def stand_in_packages():
    """The Debian packages holding the libraries the stand-in libtdjson loads."""
    names = set()
    for line in check(["ldd", os.path.join(STAND_IN_DIR, SONAME)]).splitlines():
        found = re.search(r"=> (/\S+)", line)
        if found:
            owner = run(["dpkg", "-S", os.path.realpath(found.group(1))])
            if owner.returncode != 0:
                owner = run(["dpkg", "-S", found.group(1)])
            if owner.returncode == 0:
                names.add(owner.stdout.split(":")[0])
    return names


def debian_mirror():
    """The Debian archive this machine's apt uses for SUITE, read from its
    sources (one-line and deb822 forms)."""
    files = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*"))
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"(?m)^(\w[\w-]*):\s*(.*)$", stanza))
                if fields.get("Types", "deb").split()[0] == "deb" and SUITE in fields.get("Suites", "").split() \
                        and "main" in fields.get("Components", "").split():
                    return fields["URIs"].split()[0]
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
                if len(words) >= 4 and words[0] == "deb" and words[2] == SUITE and "main" in words[3:]:
                    return words[1]
    return None


def base_root(packages):
    """The cached Debian 12 root holding BASE_PACKAGES and `packages`, made
    with debootstrap when there is none or it lacks one of them. Made in a
    folder beside it and renamed into place when complete, under a lock."""
    wanted = sorted(BASE_PACKAGES | set(packages))
    os.makedirs(os.path.dirname(ROOT), exist_ok=True)
    with open(ROOT + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = os.path.join(ROOT, ROOT_STAMP)
        if os.path.isfile(stamp):
            with open(stamp, encoding="utf-8") as f:
                if set(wanted) <= set(f.read().split()):
                    return ROOT
        if shutil.which("debootstrap") is None:
            raise unittest.SkipTest("debootstrap is not installed (scripts/setup deploy installs it)")
        mirror = debian_mirror()
        if mirror is None:
            raise unittest.SkipTest(f"no Debian {SUITE} archive in /etc/apt/sources.list* to make a root from")
        # What an earlier, cut-short run left.
        for leftover in glob.glob(ROOT + ".making-*"):
            shutil.rmtree(leftover, ignore_errors=True)
        making = tempfile.mkdtemp(prefix=os.path.basename(ROOT) + ".making-", dir=os.path.dirname(ROOT))
        check(["debootstrap", "--variant=minbase", "--include=" + ",".join(wanted), SUITE, making, mirror],
              timeout=1800)
        # The root keeps no trace of the archive it came from.
        shutil.rmtree(os.path.join(making, "var", "lib", "apt", "lists"), ignore_errors=True)
        os.makedirs(os.path.join(making, "var", "lib", "apt", "lists", "partial"))
        for cached in glob.glob(os.path.join(making, "var", "cache", "apt", "archives", "*.deb")):
            os.remove(cached)
        with open(os.path.join(making, ROOT_STAMP), "w", encoding="utf-8") as f:
            f.write("\n".join(wanted) + "\n")
        if os.path.lexists(ROOT):
            os.rename(ROOT, making + "-old")
            shutil.rmtree(making + "-old", ignore_errors=True)
        os.rename(making, ROOT)
        return ROOT


if __name__ == "__main__":
    # CTest's setup of the pass: the package, made once for both tests, at
    # the path given.
    import sys
    with tempfile.TemporaryDirectory(dir=BUILD_DIR) as made:
        os.replace(make_package(made), sys.argv[1])
