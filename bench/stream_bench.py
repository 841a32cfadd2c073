#!/usr/bin/env python3
"""Streaming benchmark: GET /video of the shipped binary, signed in to the
stand-in libtdjson, against nginx serving the same file as the ceiling.

Measures with curl over loopback the throughput of one full download, the
aggregate throughput of concurrent downloads, and the service's peak RSS
above idle while they run, in two cases: the stand-in downloads the file
while it is streamed (each piece is written into TDLib's cache, then sent),
and TDLib has the file whole already (each piece is sent from its copy).
Prints figures; asserts nothing.

    bench/stream_bench.py --build-dir build [--size-mib 1024] [--streams 20]
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PHONE, CODE = "+15550000000", "22222"
POST_ID, FILE_ID = 7, 17


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, process, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process.poll() is not None:
            sys.exit(f"server ended with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("server did not start listening")


def write_file(path, size):
    chunk = os.urandom(16 << 20)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)


def fixture_json(path, size, local=False):
    video = {"@type": "video", "duration": 600, "width": 1280, "height": 720, "file_name": "bench.mp4",
             "mime_type": "video/mp4", "supports_streaming": True,
             "video": {"@type": "file", "id": FILE_ID, "size": size, "expected_size": size}}
    message = {"id": POST_ID, "content": {"@type": "messageVideo", "video": video,
                                          "caption": {"@type": "formattedText", "text": "bench", "entities": []}}}
    return json.dumps({
        "me": {"first_name": "Bench"},
        "sign_in": {"phone": PHONE, "code": CODE, "password": None},
        "channels": {"bench": {"chat_id": -1001000000009, "title": "Bench", "messages": [message]}},
        "files": {str(FILE_ID): {"path": path, "local": local}},
    })


class RssSampler:
    """Samples a process's resident set size until stopped; keeps the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def rss(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.rss())
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def curl_download(url, headers=()):
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{http_code}"]
    for header in headers:
        args += ["-H", header]
    return subprocess.Popen(args + [url], stdout=subprocess.PIPE, text=True)


def timed_downloads(url, count, size, headers=()):
    """Runs `count` downloads at once; gives the wall time in seconds."""
    start = time.perf_counter()
    downloads = [curl_download(url, headers) for _ in range(count)]
    for download in downloads:
        out, _ = download.communicate()
        got, status = out.split()
        if int(got) != size:
            sys.exit(f"a download of {url} ended after {got} of {size} bytes (status {status})")
    return time.perf_counter() - start


def measure(name, url, size, streams, pid=None):
    sampler = RssSampler(pid) if pid else None
    idle = sampler.rss() if sampler else 0
    one = timed_downloads(url, 1, size)
    many = timed_downloads(url, streams, size, headers=["Range: bytes=0-"])
    peak = sampler.stop() if sampler else 0
    print(f"{name}:")
    print(f"  one stream:          {size / one / 1e9:6.2f} GB/s ({one:.2f} s)")
    print(f"  {streams} streams at once: {streams * size / many / 1e9:6.2f} GB/s aggregate ({many:.2f} s)")
    if sampler:
        print(f"  RSS idle {idle / 2**20:.1f} MiB, peak {peak / 2**20:.1f} MiB, "
              f"{(peak - idle) / 2**20 / streams:.2f} MiB per concurrent stream above idle")


def run_service(binary, build_dir, folder, fixture_path, port, processes):
    env = dict(os.environ, API_ID="12345", API_HASH="0123456789abcdef0123456789abcdef",
               LD_LIBRARY_PATH=os.path.join(build_dir, "tests", "stand_in_tdjson", "lib"),
               FAKE_TDJSON_FIXTURE=fixture_path, TMPDIR=folder)
    out = open(os.path.join(folder, "service.out"), "w")
    err = open(os.path.join(folder, "service.err"), "w")
    process = subprocess.Popen([binary, "--port", str(port)], env=env, cwd=folder, stdin=subprocess.PIPE,
                               stdout=out, stderr=err)
    processes.append(process)
    wait_listening(port, process)
    process.stdin.write(f"{PHONE}\n{CODE}\n".encode())
    process.stdin.flush()
    deadline = time.time() + 60
    while "会话信息已保存" not in open(out.name, encoding="utf-8", errors="replace").read():
        if time.time() > deadline or process.poll() is not None:
            sys.exit("the service did not sign in to the stand-in")
        time.sleep(0.1)
    return process


def run_nginx(folder, port, processes):
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as out:
        out.write(f"""user root;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/nginx.err;
events {{ worker_connections 256; }}
http {{
    access_log off;
    sendfile on;
    server {{ listen 127.0.0.1:{port}; root {folder}; }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-g", "daemon off;"])
    processes.append(process)
    wait_listening(port, process)
    return process


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the build tree with chanrelay and the stand-in")
    parser.add_argument("--binary", help="the service binary (default: <build-dir>/chanrelay)")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--streams", type=int, default=20)
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)  # the service runs in its own folder
    binary = os.path.abspath(options.binary or os.path.join(build_dir, "chanrelay"))
    size = options.size_mib << 20

    folder = tempfile.mkdtemp(prefix="chanrelay-bench-", dir=os.environ.get("BENCH_DIR"))
    processes = []
    try:
        path = os.path.join(folder, "bench.bin")
        write_file(path, size)
        fixture_path = os.path.join(folder, "fixture.json")
        print(f"file {size / 2**20:.0f} MiB, {options.streams} concurrent streams, curl over loopback")

        nginx_port = free_port()
        run_nginx(folder, nginx_port, processes)
        measure("nginx (ceiling)", f"http://127.0.0.1:{nginx_port}/bench.bin", size, options.streams)

        for local, case in ((False, "downloaded while streamed"), (True, "file TDLib has whole")):
            with open(fixture_path, "w") as out:
                out.write(fixture_json(path, size, local))
            port = free_port()
            own = os.path.join(folder, "local" if local else "downloaded")  # a session file of its own
            os.mkdir(own)
            service = run_service(binary, build_dir, own, fixture_path, port, processes)
            measure(f"chanrelay /video, {case}", f"http://127.0.0.1:{port}/video?channelUsername=bench&id={POST_ID}",
                    size, options.streams, pid=service.pid)
            service.terminate()
            service.wait(timeout=10)
    finally:
        for process in processes:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
