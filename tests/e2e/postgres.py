"""A PostgreSQL server of the tests' own, shared by the tests of one process:
a cluster made with initdb in a temporary folder, run on a loopback port as
an unprivileged user (nobody when the tests run as root: the server refuses
to run as root), tuned to start in a second or two, and stopped by its pid.
A test that needs it calls shared(), which raises unittest.SkipTest when no
PostgreSQL programs are installed."""

import atexit
import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import service

BINARIES = "/usr/lib/postgresql/15/bin"
USER = "chanrelay"
PR_SET_PDEATHSIG = 1


def _unprivileged():
    """The uid and gid to run as: nobody when we are root, else ourselves."""
    if os.getuid() != 0:
        return os.getuid(), os.getgid()
    nobody = pwd.getpwnam("nobody")
    return nobody.pw_uid, nobody.pw_gid


def _drop_privileges(uid, gid):
    """Runs in the child: becomes the unprivileged user, and asks for SIGQUIT
    (the server's immediate shutdown) should the test process die first."""
    def drop():
        if os.getuid() == 0:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGQUIT)
    return drop


class PostgresServer:
    def __init__(self):
        self.uid, self.gid = _unprivileged()
        self.folder = tempfile.mkdtemp(prefix="chanrelay-pg-")
        os.chown(self.folder, self.uid, self.gid)
        self.data = os.path.join(self.folder, "data")
        self.port = service.free_port()
        self.process = None
        self.databases = 0
        subprocess.run([os.path.join(BINARIES, "initdb"), "-D", self.data, "-U", USER, "-A", "trust", "-E", "UTF8",
                        "--locale=C", "--no-sync", "--no-instructions"], check=True, capture_output=True,
                       preexec_fn=_drop_privileges(self.uid, self.gid))
        self.start()

    def start(self):
        log = open(os.path.join(self.folder, "server.log"), "ab")
        self.process = subprocess.Popen(
            [os.path.join(BINARIES, "postgres"), "-D", self.data, "-p", str(self.port), "-k", self.folder,
             "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
             "-c", "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=40"],
            stdout=log, stderr=log, preexec_fn=_drop_privileges(self.uid, self.gid))
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready = subprocess.run([os.path.join(BINARIES, "pg_isready"), "-q", "-h", "127.0.0.1",
                                    "-p", str(self.port)])
            if ready.returncode == 0:
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"PostgreSQL did not start: see {self.folder}/server.log")

    def stop(self):
        """Fast shutdown by the server's pid: its sessions end at once."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            self.process.wait(30)
        self.process = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def uri(self, database):
        return f"postgresql://{USER}@127.0.0.1:{self.port}/{database}"

    def sql(self, database, query):
        """Runs `query` in `database`; its rows as lists of texts."""
        done = subprocess.run([os.path.join(BINARIES, "psql"), "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1",
                               "-F", "\t", "-d", self.uri(database), "-c", query],
                              check=True, capture_output=True, text=True)
        return [line.split("\t") for line in done.stdout.splitlines() if line]

    def new_database(self):
        """The name of a new empty database."""
        self.databases += 1
        name = f"test{self.databases}"
        self.sql("postgres", f"CREATE DATABASE {name}")
        return name


_server = None


def shared():
    global _server
    if not os.path.exists(os.path.join(BINARIES, "postgres")):
        raise unittest.SkipTest(f"no PostgreSQL installed at {BINARIES}")
    if _server is None:
        _server = PostgresServer()
        atexit.register(_server.remove)
    return _server
