"""The stand-in queues Telegram-paced downloads as TDLib's ResourceManager and FileDownloader do.

Each test builds a small fixture of documents (which TDLib sends through its
ramp) and reads the queue through fakeGetStats and the updateFile timings.
Round trips are long enough that nothing lands while a test takes its
reading, and timings are only checked from below (a loaded machine can be
late, never early) or as an order the arithmetic of the rules fixes.
"""
import os
import time
import unittest

from test_stand_in_tdjson import FAKE_LIBRARY, download, generated_bytes, in_child, ramp_send_times

KIB = 1 << 10
MIB = 1 << 20
PART = 64 * KIB  # TDLib's part size for files up to 250 MiB
CHAT = -1001000000031


def queue_fixture(files, **model):
    """A channel "queue" whose post n carries document file n; `files` maps file id to its "files" entry."""
    messages = [{"id": file_id << 20, "content": {"@type": "messageDocument", "document": {
        "file_name": f"f{file_id}.bin", "mime_type": "application/octet-stream",
        "document": {"@type": "file", "id": file_id}}, "caption": f"file {file_id}"}} for file_id in files]
    return {"channels": {"queue": {"chat_id": CHAT, "title": "Queue", "messages": messages}},
            "files": {str(file_id): dict({"seed": file_id}, **entry) for file_id, entry in files.items()},
            "download": dict(model)}


def queue_client(td, folder, files):
    """A signed-in client that has seen every file of the fixture."""
    client = td.start(os.path.join(folder, "db"), os.path.join(folder, "files"))
    td.sign_in(client)
    assert td.request(client, {"@type": "searchPublicChat", "username": "queue"})["@type"] == "chat"
    got = td.request(client, {"@type": "getMessages", "chat_id": CHAT, "message_ids": [i << 20 for i in files]})
    assert got["@type"] == "messages" and None not in got["messages"], got
    return client


def start(td, client, file_id, offset, limit, priority=1):
    """An asynchronous downloadFile; TDLib answers it once the download runs."""
    answer = td.request(client, download(file_id, offset, limit, synchronous=False, priority=priority))
    assert answer["@type"] == "file", answer
    return answer


def file_stats(td, file_id):
    return td.stats()["files"].get(str(file_id), {})


def requested(td, *file_ids):
    return tuple(file_stats(td, i).get("parts_requested", 0) for i in file_ids)


def queue_of(td, client):
    [entry] = [c for c in td.stats()["clients"] if c["id"] == client]
    return entry["download_queue"]


def first_bytes_order(td, client, file_ids, timeout=10):
    """The files in the order their first part landed (their first updateFile with bytes)."""
    def landed(i):
        return lambda e: (e.get("@type") == "updateFile" and e.get("@client_id") == client
                          and e["file"]["id"] == i and e["file"]["local"]["downloaded_size"] > 0)
    for i in file_ids:
        td.wait_for(landed(i), timeout, f"the first part of file {i}")
    return sorted(file_ids, key=lambda i: next(n for n, e in enumerate(td.events) if landed(i)(e)))


def landing_times(td, client, file_id, parts, timeout=10):
    """When each of the first `parts` parts of a download from offset 0 was seen on disk (time.monotonic())."""
    seen, deadline = [], time.monotonic() + timeout
    while len(seen) < parts:
        assert time.monotonic() < deadline, f"only {len(seen)} parts of file {file_id} within {timeout} s"
        event = td.receive(0.2)
        if not (event and event.get("@type") == "updateFile" and event.get("@client_id") == client
                and event["file"]["id"] == file_id):
            continue
        prefix = event["file"]["local"]["downloaded_prefix_size"]
        while len(seen) < min(parts, prefix // PART):
            seen.append(time.monotonic())
    return seen


@unittest.skipIf(FAKE_LIBRARY is None, "the stand-in libtdjson is not built (set FAKE_TDJSON_LIBRARY)")
class DownloadQueueTest(unittest.TestCase):

    def test_higher_priority_first_then_the_latest_placed_and_a_repeat_call_places_again(self):
        # A whole-file download holds the budget (8 parts); the files queued behind it want one part
        # each and get them, as parts land, in the order of the queue.
        cases = (
            ("newest first among equals", [(32, 1), (33, 5), (34, 1)], [33, 34, 32]),
            ("a repeat call goes to the front of its class", [(32, 1), (33, 5), (34, 1), (32, 1)], [33, 32, 34]),
            ("the latest call sets the priority, lower too",
             [(32, 1), (33, 5), (34, 1), (33, 1), (34, 1)], [34, 33, 32]),
            ("a repeat call with a higher priority", [(32, 1), (33, 1), (34, 1), (32, 7)], [32, 34, 33]),
        )
        files = {31: {"size": 3 * MIB}, 32: {"size": MIB}, 33: {"size": MIB}, 34: {"size": MIB}}
        for name, calls, expected in cases:
            def scenario(td, folder, calls=calls, expected=expected):
                client = queue_client(td, folder, files)
                start(td, client, 31, 0, 0)
                assert requested(td, 31) == (8,)
                for file_id, priority in calls:
                    start(td, client, file_id, 0, PART, priority)
                queue = [(q["file_id"], q["priority"]) for q in queue_of(td, client)]
                last = {file_id: priority for file_id, priority in calls}
                assert queue == [(i, last[i]) for i in expected] + [(31, 1)], (name, queue)
                # 31's parts still waiting in its ramp (50 ms, 40 ms, ... apart) hold the budget already.
                assert requested(td, 32, 33, 34) == (0, 0, 0), "no budget is free before a part lands"
                assert first_bytes_order(td, client, expected) == expected, name
                assert [file_stats(td, i)["windows_started"] for i in (32, 33, 34)] == [1, 1, 1]
            with self.subTest(name):
                in_child(queue_fixture(files, part_rtt_ms=1000, resource_limit=512 * KIB), scenario)

    def test_the_walk_stops_at_the_first_download_that_cannot_get_a_part(self):
        big = {"size": 3 * MIB, "part_size": 512 * KIB}
        files = {41: {"size": 3 * MIB}, 42: big, 43: {"size": 3 * MIB}, 44: {"size": 3 * MIB, "dc_id": 4},
                 45: dict(big, dc_id=3), 46: {"size": 3 * MIB, "dc_id": 3}, 47: {"size": 3 * MIB, "dc_id": 3}}

        def scenario(td, folder):
            client = queue_client(td, folder, files)
            start(td, client, 41, 0, 12 * PART)  # 768 KiB of the 1 MiB budget
            start(td, client, 42, 0, 0, priority=16)  # a 512 KiB part does not fit into what is left
            start(td, client, 43, 0, 0, priority=1)  # a 64 KiB part would fit, but waits behind 42
            start(td, client, 44, 0, 0, priority=1)  # behind 42 too, but DC 4 has a walk of its own
            assert requested(td, 41, 42, 43, 44) == (12, 0, 0, 16)
            # A repeat call places 43 before 42 at once, but only a freed part or a changed window
            # lets the manager walk the queue again.
            start(td, client, 43, 0, 0, priority=32)
            assert [q["file_id"] for q in queue_of(td, client) if q["dc_id"] == 2] == [43, 42, 41]
            assert requested(td, 43) == (0,)
            start(td, client, 43, 0, 2 * MIB, priority=32)
            assert requested(td, 41, 42, 43) == (12, 0, 4), "the changed window walks the queue at once"
            assert queue_of(td, client)[0]["parts_in_flight"] == 4
            # A download that needs no more parts does not stop the walk, however big its parts.
            start(td, client, 45, 0, 512 * KIB, priority=32)  # its one part is in flight
            start(td, client, 46, 0, 4 * PART)
            start(td, client, 47, 0, 0)
            assert requested(td, 45, 46, 47) == (1, 4, 4)
        in_child(queue_fixture(files, part_rtt_ms=3000, resource_limit=MIB, dispatch_gap_ms=0), scenario)

    def test_one_budget_per_dc_another_for_small_files_and_short_parts_at_their_size(self):
        short = 7 * PART + 4 * KIB  # eight parts, the last one 4 KiB
        files = {51: {"size": 3 * MIB}, 52: {"size": MIB}, 53: {"size": MIB, "dc_id": 4},
                 54: {"size": 10 * KIB}, 55: {"size": short, "dc_id": 3}, 56: {"size": short, "dc_id": 3},
                 57: {"size": MIB, "dc_id": 3}}

        def scenario(td, folder):
            client = queue_client(td, folder, files)
            for file_id in files:
                start(td, client, file_id, 0, 0)
            # DC 2 is full with 51; 52 waits. DC 4 and DC 2's small files have budgets of their own.
            assert requested(td, 51, 52, 53, 54) == (16, 0, 16, 1)
            # Two files whose last part is short hold 2 * 452 KiB of DC 3's 1 MiB: one part still fits.
            assert requested(td, 55, 56, 57) == (8, 8, 1)
            budgets = {q["file_id"]: (q["dc_id"], q["is_small"]) for q in queue_of(td, client)}
            assert budgets[53] == (4, False) and budgets[54] == (2, True) and budgets[51] == (2, False), budgets
            # The small file's one part lands without a ramp; its bytes are the file's.
            whole = td.update(client, "updateFile", timeout=10,
                              where=lambda e: e["file"]["id"] == 54 and e["file"]["local"]["is_downloading_completed"])
            with open(whole["file"]["local"]["path"], "rb") as f:
                assert f.read() == generated_bytes(54, 0, 10 * KIB)
        in_child(queue_fixture(files, part_rtt_ms=1500, resource_limit=MIB, dispatch_gap_ms=0), scenario)

    def test_a_moved_offset_keeps_the_parts_from_the_first_not_on_disk_and_a_new_limit_cancels_nothing(self):
        # Parts 10 and 11 are on disk, a downloader from part 12 on has parts 12..43 in flight (2 MiB).
        cases = (
            ("back onto parts on disk: 12..43 stay", 10 * PART, 0, 0),
            ("to the start: 0..31 are kept, 32..43 go", 0, 0, 12),
            ("another limit alone", 12 * PART, 4 * PART, 0),
        )
        files = {61: {"size": 3 * MIB}}
        for name, offset, limit, canceled in cases:
            def scenario(td, folder, offset=offset, limit=limit, canceled=canceled):
                client = queue_client(td, folder, files)
                done = td.request(client, download(61, 10 * PART, 2 * PART), timeout=10)
                assert done["local"]["downloaded_size"] == 2 * PART and not done["local"]["is_downloading_active"]
                start(td, client, 61, 12 * PART, 0)
                assert requested(td, 61) == (2 + 32,)
                moved = start(td, client, 61, offset, limit)
                assert moved["local"]["download_offset"] == offset, moved
                stats = file_stats(td, 61)
                assert (stats["windows_started"], stats["parts_canceled"]) == (2, canceled), (name, stats)
                if limit:
                    # Parts 16..43 still land, or are dropped when the downloader stops with 12..15 on disk.
                    td.update(client, "updateFile", timeout=10, where=lambda e: e["file"]["id"] == 61 and
                              e["file"]["local"]["download_offset"] == offset and
                              not e["file"]["local"]["is_downloading_active"])
                    stats = file_stats(td, 61)
                    assert stats["parts_fetched"] + stats["parts_canceled"] == 34, stats
                    assert stats["parts_fetched"] >= 6 and stats["active_downloads"] == 0, stats
                    # Once the window is on disk the downloader is gone: the next window starts another.
                    start(td, client, 61, 40 * PART, 2 * PART)
                    assert file_stats(td, 61)["windows_started"] == 3
            with self.subTest(name):
                in_child(queue_fixture(files, part_rtt_ms=400, dispatch_gap_ms=0), scenario)

    def test_a_new_downloader_ramps_up_then_asks_every_3_ms_for_its_whole_life(self):
        rtt = 0.02
        files = {71: {"size": 3 * MIB}}

        def scenario(td, folder):
            client = queue_client(td, folder, files)
            began = time.monotonic()
            start(td, client, 71, 0, 0)
            landed = landing_times(td, client, 71, 48)
            # The k-th request leaves at the ramp's k-th send time at the earliest: 0, 50, 90, 122, ...
            # 236.3 ms, then 3 ms apart (the 16th at 242.3 ms, the 48th at 338.3 ms).
            for k, (at, sent) in enumerate(zip(landed, ramp_send_times(48))):
                assert at - began >= sent + rtt - 0.002, (k, at - began, sent)
        in_child(queue_fixture(files, part_rtt_ms=int(rtt * 1000), resource_limit=4 * MIB), scenario)

    def test_a_longer_window_on_a_running_downloader_pays_no_new_ramp(self):
        files = {81: {"size": 3 * MIB}, 82: {"size": 3 * MIB}}

        def scenario(td, folder):
            client = queue_client(td, folder, files)
            start(td, client, 81, 0, 16 * PART)
            time.sleep(0.35)  # its 16 requests are out (242.3 ms); the first lands after 3 s
            start(td, client, 81, 0, 32 * PART)  # parts 16..31 go 3 ms apart: the last 45 ms later
            start(td, client, 82, 0, 16 * PART)  # a new downloader: its 4th part leaves 122 ms later
            # Whose bytes reach there first: 81's 32 parts or 82's first 4.
            needed, order = {81: 32 * PART, 82: 4 * PART}, []
            while len(order) < 2:
                file = td.update(client, "updateFile", timeout=10)["file"]
                if file["id"] not in order and file["local"]["downloaded_prefix_size"] >= needed[file["id"]]:
                    order.append(file["id"])
            assert order == [81, 82], "the longer window went through a new ramp"
            assert [file_stats(td, i)["windows_started"] for i in (81, 82)] == [1, 1]
            assert file_stats(td, 81)["parts_canceled"] == 0
        in_child(queue_fixture(files, part_rtt_ms=3000, resource_limit=4 * MIB), scenario)


if __name__ == "__main__":
    unittest.main()
