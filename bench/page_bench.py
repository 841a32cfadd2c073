#!/usr/bin/env python3
"""The search page in headless Chromium (tests/e2e/browser.py, DevTools pipe)
over the shipped binary and the stand-in libtdjson with 100 default channels
of 10 posts each: the first answers 100 ms after it is asked, the other 99
all at once 400 ms after it.

Figures, each beside its limit:
- the page and its files (HTML, CSS, JS): bytes as served and gzip-compressed
  (limit 60 KB compressed), and the round trips of requests after the HTML
  (limit 1: every file asked for before any of them has arrived);
- the first card painted after the line of /api/search?stream=1 that brought
  it reached the page (limit one frame, 16 ms; the goal allows 50 ms): from
  the moment the page's read() of the stream gives the line to the end of
  the frame that shows the card;
- 100 channels (1,000 cards) drawn: the longest frame while they come in,
  from requestAnimationFrame to requestAnimationFrame, and the longest task
  (limit 50 ms).
Asserts nothing.

    bench/page_bench.py --build-dir build
"""

import gzip
import os
import shutil
import sys
import tempfile

import requests

import benchkit
from benchkit import share

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

CHANNELS = [f"chan{i:03d}" for i in range(100)]

# Set before the page's own scripts run: every frame's start and every long task.
OBSERVER = """
window.benchFrames = [];
(function frame(t) { window.benchFrames.push(t); requestAnimationFrame(frame); })(performance.now());
window.benchTasks = [];
new PerformanceObserver((list) => { for (const e of list.getEntries()) benchTasks.push([e.startTime, e.duration]); })
  .observe({type: "longtask", buffered: true});
"""


def fixture(first_name):
    def message(post_id, channel):
        text = (f"名称：Film {post_id} {channel} 描述：夸克 https://pan.quark.cn/s/{channel}{post_id:04d} 提取码：ab{post_id:02d}"
                f"\nhttps://pan.baidu.com/s/1{channel}x{post_id:03d}?pwd=cd{post_id:02d}")
        return {"id": post_id, "date": 1765000000 + post_id * 60 + len(channel), "content": {"@type": "messageText", "text": text}}

    channels = {name: {"chat_id": -1001000001000 - i, "title": name, "delay_ms": 100 if i == 0 else 500,
                       "messages": [message(n + 1, name) for n in range(10)]}
                for i, name in enumerate(CHANNELS)}
    return {"me": {"first_name": first_name}, "channels": channels}


def row(name, figure, unit, limit):
    print(f"{name:<58} {figure:>9.1f} {unit:<3} limit {limit:>6g} {unit:<3} {share(figure, limit)}")


def main():
    benchkit.use_build_dir()
    import browser
    import loadkit  # reads the two variables above when it loads

    folder = tempfile.mkdtemp(prefix="chanrelay-page-bench-")
    try:
        running = loadkit.start_service(fixture(loadkit.FIRST_NAME), folder,
                                        args=("--channels", ",".join(CHANNELS), "--search-concurrency", "128"))
        origin = f"http://127.0.0.1:{running.port}"
        try:
            # Every channel resolved first, so that the page's search is the searches alone.
            requests.get(origin + "/api/search", params={"kw": "warmup"}, timeout=60).raise_for_status()
            with browser.Browser(width=1280, height=900) as chromium:
                chromium.command("Network.enable")
                chromium.command("Page.addScriptToEvaluateOnNewDocument", {"source": OBSERVER})
                chromium.navigate(origin + "/search?q=Film")
                chromium.wait_for("document.body.dataset.state === 'done'", timeout=60)
                chromium.evaluate("new Promise(r => setTimeout(r, 300))")
                figures = chromium.evaluate("""(() => {
                    const at = (name) => performance.getEntriesByName(name)[0].startTime;
                    const from = at('chanrelay:first-card-line'), to = at('chanrelay:done') + 100;
                    const frames = benchFrames.filter(t => t >= from && t <= to);
                    let longest = 0;
                    for (let i = 1; i < frames.length; ++i) longest = Math.max(longest, frames[i] - frames[i - 1]);
                    return {painted: at('chanrelay:first-card-painted') - from, drawn: at('chanrelay:first-card') - from,
                            longestFrame: longest, frames: frames.length, span: to - from,
                            longestTask: Math.max(0, ...benchTasks.filter(([s]) => s >= from).map(([, d]) => d)),
                            cards: document.querySelectorAll('#results .card').length,
                            progress: document.getElementById('progress').textContent};
                })()""")
                events = list(chromium.events)
            files = {}
            for event in events:
                params = event.get("params", {})
                if event.get("method") == "Network.requestWillBeSent":
                    url = params["request"]["url"]
                    if url.startswith(origin + "/search") or url.startswith(origin + "/pages/"):
                        files[params["requestId"]] = {"url": url, "sent": params["timestamp"]}
                elif event.get("method") == "Network.loadingFinished" and params["requestId"] in files:
                    files[params["requestId"]]["done"] = params["timestamp"]
            page = [f for f in files.values() if "/pages/" not in f["url"]][0]
            assets = [f for f in files.values() if "/pages/" in f["url"]]
            # The round trip after the HTML that a file was asked in: the first, or one more than that
            # of a file that had arrived before it was asked for.
            trips = {}
            for asset in sorted(assets, key=lambda f: f["sent"]):
                trips[asset["url"]] = 1 + max([0] + [trips[f["url"]] for f in assets
                                                     if f["url"] in trips and f.get("done", 1e18) <= asset["sent"]])
            raw = compressed = 0
            for f in [page, *assets]:
                body = requests.get(f["url"], timeout=30).content
                raw += len(body)
                compressed += len(gzip.compress(body, 9))
        finally:
            running.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"search page over 100 channels ({figures['cards']} cards, {figures['progress']}); "
          f"{len(assets)} files after the HTML")
    row("page and files, gzip-compressed", compressed / 1000, "KB", 60)
    row("page and files, as served (uncompressed)", raw / 1000, "KB", 60)
    row("round trips of requests after the HTML", max(trips.values()), "", 1)
    row("first card painted after its line reached the page", figures["painted"], "ms", 16)
    row("  of which drawing it into the DOM", figures["drawn"], "ms", 16)
    row(f"longest frame while 100 channels came in ({figures['frames']} frames)", figures["longestFrame"], "ms", 50)
    row("longest task meanwhile (0: none over 50 ms)", figures["longestTask"], "ms", 50)


if __name__ == "__main__":
    main()
