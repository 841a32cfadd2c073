#!/usr/bin/env python3
"""Streaming benchmark: GET /video of the shipped binary, signed in to the
stand-in libtdjson, beside two baselines serving the same file: nginx with
one worker, and a plain copy loop (Python asyncio, 1 MiB read from the file
then written to the socket).

Measures with curl over loopback the throughput of one full download, the
aggregate throughput of concurrent downloads, the server's CPU seconds per
512 MiB sent, and the service's peak RSS above idle, in two cases: the
stand-in downloads the file while it is streamed (each piece is written into
TDLib's cache, then sent), and TDLib has the file whole already (each piece
is sent from its copy). All servers run at once and are measured in turn,
round after round, so that a busy machine weighs on each alike; each
measurement of the service starts it afresh, since it deletes a file from
TDLib's cache when the file's last stream ends. Prints figures; asserts
nothing.

    bench/stream_bench.py --build-dir build [--size-mib 512] [--streams 20] [--rounds 3]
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


class Figures:
    """What rounds of one server gave: GB/s of one stream and of many, CPU seconds per 512 MiB."""

    def __init__(self, name):
        self.name, self.one, self.many, self.cpu_one, self.cpu_many, self.rss = name, [], [], [], [], []


def measure(figures, server, size, streams):
    """One stream, then `streams` at once, each on the server as `server()` gives it:
    (url, pid whose CPU time counts, pid whose RSS counts or None, a function that ends it)."""
    per_512 = (512 << 20) / size
    url, pid, _, done = server()
    cpu = cpu_seconds(pid)
    one = timed_downloads(url, 1, size)
    figures.cpu_one.append((cpu_seconds(pid) - cpu) * per_512)
    done()
    url, pid, rss_pid, done = server()
    sampler = RssSampler(rss_pid) if rss_pid else None
    idle = sampler.rss() if sampler else 0
    cpu = cpu_seconds(pid)
    many = timed_downloads(url, streams, size, headers=["Range: bytes=0-"])
    figures.cpu_many.append((cpu_seconds(pid) - cpu) * per_512 / streams)
    done()
    figures.one.append(size / one / 1e9)
    figures.many.append(streams * size / many / 1e9)
    line = (f"  {figures.name:<40} one {figures.one[-1]:5.2f} GB/s, {figures.cpu_one[-1]:.2f} s CPU/512 MiB; "
            f"{streams} at once {figures.many[-1]:5.2f} GB/s, {figures.cpu_many[-1]:.2f} s CPU/512 MiB")
    if sampler:
        peak = sampler.stop()
        figures.rss.append((peak - idle) / 2**20 / streams)
        line += f"; {figures.rss[-1]:.2f} MiB RSS per stream"
    print(line, flush=True)


def spread(values, form="{:.2f}"):
    low, high = min(values), max(values)
    return form.format(low) if len(values) == 1 else f"{form.format(low)}–{form.format(high)}"


def summary(all_figures, streams):
    print(f"\nranges over the rounds:\n| server | one stream GB/s | CPU s/512 MiB | {streams} streams GB/s "
          f"| CPU s/512 MiB |")
    print("|---|---|---|---|---|")
    for f in all_figures:
        print(f"| {f.name} | {spread(f.one)} | {spread(f.cpu_one)} | {spread(f.many)} | {spread(f.cpu_many)} |")


COPY_LOOP = r"""
import asyncio, os, sys

PIECE = 1 << 20


async def serve(reader, writer):
    path = sys.argv[1]
    try:
        while True:
            await reader.readuntil(b"\r\n\r\n")
            size = os.path.getsize(path)
            writer.write(f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n\r\n".encode())
            with open(path, "rb", buffering=0) as source:
                while piece := source.read(PIECE):
                    writer.write(piece)
                    await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass  # the client is done or gone
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[2]))
    await server.serve_forever()

asyncio.run(main())
"""


def run_copy_loop(folder, path, port, processes):
    script = os.path.join(folder, "copy_loop.py")
    with open(script, "w") as out:
        out.write(COPY_LOOP)
    process = subprocess.Popen([sys.executable, script, path, str(port)])
    processes.append(process)
    wait_listening(port, process)
    return process


def cpu_seconds(pid):
    """User and system CPU time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def nginx_worker(master_pid):
    deadline = time.time() + 10
    while time.time() < deadline:
        with open(f"/proc/{master_pid}/task/{master_pid}/children") as children:
            pids = children.read().split()
        if pids:
            return int(pids[0])
        time.sleep(0.05)
    sys.exit("nginx started no worker")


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
    parser.add_argument("--binary", action="append", metavar="[LABEL=]PATH",
                        help="a service binary to measure; repeat to compare builds in one run "
                             "(default: <build-dir>/chanrelay)")
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--streams", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3, help="times each server is measured, in turn")
    parser.add_argument("--only-whole", action="store_true",
                        help="leave out the case where the stand-in downloads while streaming")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)  # the service runs in its own folder
    binaries = []  # (label, path)
    for given in options.binary or [os.path.join(build_dir, "chanrelay")]:
        label, _, path = given.rpartition("=")
        binaries.append((label or "chanrelay", os.path.abspath(path)))
    size = options.size_mib << 20

    folder = tempfile.mkdtemp(prefix="chanrelay-bench-", dir=os.environ.get("BENCH_DIR"))
    processes = []
    try:
        path = os.path.join(folder, "bench.bin")
        write_file(path, size)
        print(f"file {size / 2**20:.0f} MiB, {options.streams} concurrent streams, curl over loopback, "
              f"{options.rounds} rounds")

        servers = []  # (figures, a function that gives the server to measure)
        nginx_port = free_port()
        nginx_pid = nginx_worker(run_nginx(folder, nginx_port, processes).pid)
        servers.append((Figures("nginx, one worker"),
                        lambda: (f"http://127.0.0.1:{nginx_port}/bench.bin", nginx_pid, None, lambda: None)))
        copy_port = free_port()
        copy_pid = run_copy_loop(folder, path, copy_port, processes).pid
        servers.append((Figures("copy loop (asyncio, 1 MiB)"),
                        lambda: (f"http://127.0.0.1:{copy_port}/", copy_pid, None, lambda: None)))
        cases = ((True, "file TDLib has whole"),) if options.only_whole else (
            (False, "downloaded while streamed"), (True, "file TDLib has whole"))
        started = iter(range(1 << 30))

        def chanrelay(binary, local):
            # The service deletes a file from TDLib's cache when its last
            # stream ends, so a file TDLib has whole takes a fresh service
            # (and a fresh cache) for every measurement.
            name = f"{'local' if local else 'downloaded'}-{next(started)}"
            fixture_path = os.path.join(folder, f"fixture-{name}.json")
            with open(fixture_path, "w") as out:
                out.write(fixture_json(path, size, local))
            port = free_port()
            own = os.path.join(folder, name)  # a session file of its own
            os.mkdir(own)
            service = run_service(binary, build_dir, own, fixture_path, port, processes)

            def done():
                service.terminate()
                service.wait(timeout=10)
                shutil.rmtree(own, ignore_errors=True)
            return (f"http://127.0.0.1:{port}/video?channelUsername=bench&id={POST_ID}", service.pid,
                    service.pid, done)

        for (label, binary), (local, case) in ((b, c) for b in binaries for c in cases):
            servers.append((Figures(f"{label}, {case}"),
                            lambda binary=binary, local=local: chanrelay(binary, local)))
        for round_number in range(options.rounds):
            print(f"round {round_number + 1}:", flush=True)
            for figures, server in servers:
                measure(figures, server, size, options.streams)
        summary([s[0] for s in servers], options.streams)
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
