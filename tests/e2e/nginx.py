"""nginx in front of several instances, started by the test: a config in a
temporary folder, a loopback port, stopped by its pid. A test that needs it
calls start(), which raises unittest.SkipTest when nginx is not installed."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import service

BINARY = "/usr/sbin/nginx"

CONFIG = """daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    upstream chanrelay {{
        {balance}
        {servers}
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://chanrelay;
            proxy_next_upstream error timeout;
            proxy_connect_timeout 1s;
        }}
    }}
}}
"""


class Nginx:
    def __init__(self, ports, balance=""):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-nginx-")
        self.port = service.free_port()
        servers = "\n        ".join(f"server 127.0.0.1:{port} max_fails=1 fail_timeout=1s;" for port in ports)
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as out:
            out.write(CONFIG.format(folder=self.folder, port=self.port, balance=balance, servers=servers))
        self.process = subprocess.Popen([BINARY, "-p", self.folder, "-e", os.path.join(self.folder, "error.log"),
                                         "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        with open(os.path.join(self.folder, "error.log")) as log:
            raise RuntimeError(f"nginx did not start: {log.read()[-1000:]}")

    def stop(self):
        """Quick shutdown by its pid."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


def start(ports, balance=""):
    if not os.path.exists(BINARY):
        raise unittest.SkipTest(f"no nginx installed at {BINARY}")
    return Nginx(ports, balance)
