"""Tests of the stand-in's accounts and Telegram's limits on them: several
accounts signing in by phone and by QR code, sessions that name their account,
flood_limits counted per account and method, TDLib's resends after a flood
wait or a server error, and the per-account stats.

Run by hand like test_stand_in_tdjson (FAKE_TDJSON_LIBRARY names the built
library), or through CTest (stand_in_tdjson.accounts).
"""

import os
import shutil
import signal
import time
import unittest

import test_stand_in_tdjson as base
from test_stand_in_tdjson import (FAKE_LIBRARY, child_death, download, in_child, media_fixture, qr_link, search,
                                  signed_in_media_client, text_message)

CHAT = -1001000000009
# Telegram's and TDLib's seconds run 20 times faster in the fixtures that set it:
# a FLOOD_WAIT_40 holds 2 s, a window of 100 s lasts 5 s.
SCALE = 0.05

ACCOUNTS = [
    {"me": {"id": 100000001, "first_name": "Ada"}, "sign_in": {"phone": "+15550000000", "code": "11111"}},
    {"me": {"id": 100000002, "first_name": "Bea"}, "sign_in": {"phone": "+1 555 000 0001", "code": "22222",
                                                             "password": "bea-pw", "password_hint": "bee"}},
    {"me": {"id": 100000003, "first_name": "Cy"}, "sign_in": {"phone": "+15550000002", "code": "33333"}},
]


def fixture(**changes):
    result = {"accounts": ACCOUNTS,
              "channels": {"flooded": {"chat_id": CHAT, "messages": [text_message(1, "x"), text_message(2, "x y")]}}}
    result.update(changes)
    return result


def resolve():
    return {"@type": "searchPublicChat", "username": "flooded"}


def get_message():
    return {"@type": "getMessage", "chat_id": CHAT, "message_id": 1 << 20}


def sign_in_as(td, folder, name, k, resolved=True):
    """A client in folder/name signed in by phone as ACCOUNTS[k], the test chat resolved."""
    client = td.start(os.path.join(folder, name))
    sign_in = ACCOUNTS[k]["sign_in"]
    td.sign_in(client, phone=sign_in["phone"], code=sign_in["code"], password=sign_in.get("password"))
    if resolved:
        assert td.request(client, resolve())["@type"] == "chat"
    return client


def me(td, client):
    user = td.request(client, {"@type": "getMe"})
    return user["id"], user["first_name"]


def account_stats(td, k):
    return td.stats()["accounts"][k]


def delayed_requests(td, client):
    return next(c["delayed_requests"] for c in td.stats()["clients"] if c["id"] == client)


def too_many(seconds):
    return 429, f"Too Many Requests: retry after {seconds}"


def error_of(answer):
    assert answer["@type"] == "error", answer
    return answer["code"], answer["message"]


@unittest.skipIf(FAKE_LIBRARY is None, "the stand-in libtdjson is not built (set FAKE_TDJSON_LIBRARY)")
class AccountsTest(unittest.TestCase):

    def test_each_client_is_the_account_of_its_phone_and_its_session_names_that_account(self):
        def scenario(td, folder):
            # Out of list order, and a second session of account 2.
            clients = {name: sign_in_as(td, folder, name, k, resolved=False)
                       for name, k in (("c", 2), ("a", 0), ("b", 1), ("c2", 2))}
            seen = {name: me(td, client) for name, client in clients.items()}
            assert seen == {"a": (100000001, "Ada"), "b": (100000002, "Bea"), "c": (100000003, "Cy"),
                            "c2": (100000003, "Cy")}, seen
            my_id = td.request(clients["b"], {"@type": "getOption", "name": "my_id"})
            assert my_id["value"] == "100000002", my_id
            assert [a["signed_in_clients"] for a in td.stats()["accounts"]] == \
                [[clients["a"]], [clients["b"]], sorted([clients["c"], clients["c2"]])]

            # Each account's own code, password and hint; an unknown phone is refused.
            other = td.start(os.path.join(folder, "other"))
            assert error_of(td.request(other, {"@type": "setAuthenticationPhoneNumber",
                                               "phone_number": "+15550000009"})) == (400, "PHONE_NUMBER_INVALID")
            assert td.request(other, {"@type": "setAuthenticationPhoneNumber",
                                      "phone_number": "15550000001"})["@type"] == "ok"
            assert error_of(td.request(other, {"@type": "checkAuthenticationCode", "code": "11111"})) == \
                (400, "PHONE_CODE_INVALID")
            assert td.request(other, {"@type": "checkAuthenticationCode", "code": "22222"})["@type"] == "ok"
            wait = td.wait_for(lambda e: e.get("@client_id") == other and e.get("@type") == "updateAuthorizationState"
                               and e["authorization_state"]["@type"] == "authorizationStateWaitPassword")
            assert wait["authorization_state"]["password_hint"] == "bee", wait
            assert error_of(td.request(other, {"@type": "checkAuthenticationPassword", "password": "pw"})) == \
                (400, "PASSWORD_HASH_INVALID")

            for client in clients.values():
                assert td.request(client, {"@type": "close"})["@type"] == "ok"
                td.states_until(client, "authorizationStateClosed")
            # Started again from their folders, and from a copy of a session (what a session string carries).
            shutil.copytree(os.path.join(folder, "b"), os.path.join(folder, "b-copy"))
            for name, expected in (("a", 100000001), ("b", 100000002), ("c", 100000003), ("b-copy", 100000002)):
                again = td.start(os.path.join(folder, name))
                assert td.auth_state(again) == "authorizationStateReady", name
                assert me(td, again)[0] == expected, name
        in_child(fixture(), scenario)

    def test_qr_codes_are_scanned_by_the_accounts_in_list_order(self):
        accounts = [
            {"me": {"id": 100000001, "first_name": "Ada"}, "sign_in": {"qr": {"confirm_on_link": 1,
                                                                               "confirm_after_ms": 100}}},
            # Account 1's code is never scanned: its client keeps waiting, renewing.
            {"me": {"id": 100000002, "first_name": "Bea"}, "sign_in": {"qr": {"confirm_on_link": None,
                                                                               "renew_after_ms": 300}}},
            {"me": {"id": 100000003, "first_name": "Cy"}, "sign_in": {"password": "cy-pw", "qr": {
                "confirm_on_link": 2, "confirm_after_ms": 50, "renew_after_ms": 200}}},
        ]

        def ask_qr(td, folder, name):
            client = td.start(os.path.join(folder, name))
            assert td.auth_state(client) == "authorizationStateWaitPhoneNumber"
            assert td.request(client, {"@type": "requestQrCodeAuthentication", "other_user_ids": []})["@type"] == "ok"
            shown = td.update(client, "updateAuthorizationState")["authorization_state"]
            assert shown == {"@type": "authorizationStateWaitOtherDeviceConfirmation", "link": qr_link(1)}, shown
            return client

        def scenario(td, folder):
            a = ask_qr(td, folder, "a")
            assert td.auth_state(a) == "authorizationStateReady"
            b = ask_qr(td, folder, "b")
            c = ask_qr(td, folder, "c")
            # Account 2 confirms its second link, then asks for its password.
            assert td.update(c, "updateAuthorizationState")["authorization_state"]["link"] == qr_link(2)
            assert td.auth_state(c) == "authorizationStateWaitPassword"
            # Scanned and waiting for its password, account 2 is taken: the next code has no account left.
            d = ask_qr(td, folder, "d")
            assert td.request(c, {"@type": "checkAuthenticationPassword", "password": "cy-pw"})["@type"] == "ok"
            assert td.auth_state(c) == "authorizationStateReady"
            assert (me(td, a), me(td, c)) == ((100000001, "Ada"), (100000003, "Cy"))
            # Account 0 is free again once its client is closed; client d keeps its code without an account.
            assert td.request(a, {"@type": "close"})["@type"] == "ok"
            td.states_until(a, "authorizationStateClosed")
            e = ask_qr(td, folder, "e")
            assert td.auth_state(e) == "authorizationStateReady"
            assert me(td, e) == (100000001, "Ada")
            time.sleep(0.7)
            for waiting in (b, d):
                state = td.request(waiting, {"@type": "getAuthorizationState"})
                assert state["@type"] == "authorizationStateWaitOtherDeviceConfirmation", state
            # The QR-signed sessions name their accounts too.
            again = td.start(os.path.join(folder, "c"))
            assert td.auth_state(again) == "authorizationStateReady"
            assert me(td, again) == (100000003, "Cy")
        in_child({"accounts": accounts}, scenario)

    def test_with_one_account_every_qr_code_is_that_account_s(self):
        def scenario(td, folder):
            clients = []
            for name in ("a", "b"):
                client = td.start(os.path.join(folder, name))
                assert td.request(client, {"@type": "requestQrCodeAuthentication", "other_user_ids": []})["@type"] \
                    == "ok"
                clients.append(client)
            for client in clients:
                assert "authorizationStateReady" in td.states_until(client, "authorizationStateReady")
                assert me(td, client) == (100000001, "Ada")
        in_child({"sign_in": {"qr": {"confirm_on_link": 1, "confirm_after_ms": 50}}}, scenario)

    def test_a_session_of_an_account_the_fixture_lacks_signs_nobody_in(self):
        def scenario(td, folder):
            client = sign_in_as(td, folder, "db", 2, resolved=False)
            assert td.request(client, {"@type": "close"})["@type"] == "ok"
            td.states_until(client, "authorizationStateClosed")
            with open(os.path.join(folder, "db", "td.binlog")) as f:
                binlog = f.read()
            assert '"user_id":100000003' in binlog, binlog
            with open(os.path.join(folder, "db", "td.binlog"), "w") as f:
                f.write(binlog.replace("100000003", "100000099"))
            assert td.auth_state(td.start(os.path.join(folder, "db"))) == "authorizationStateWaitPhoneNumber"
        in_child(fixture(), scenario)

    def test_one_account_s_sessions_can_be_ended_from_outside(self):
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0, resolved=False)
            b = sign_in_as(td, folder, "b", 1, resolved=False)
            states = td.states_until(b, "authorizationStateClosed", timeout=3)
            assert states[-2:] == ["authorizationStateLoggingOut", "authorizationStateClosed"], states
            assert not os.path.exists(os.path.join(folder, "b", "td.binlog"))
            time.sleep(0.4)
            assert me(td, a) == (100000001, "Ada")
            assert [k["signed_in_clients"] for k in td.stats()["accounts"][:2]] == [[a], []]
        in_child(fixture(accounts=[ACCOUNTS[0], dict(ACCOUNTS[1], revoke_after_ms=300)]), scenario)

    def test_a_channel_private_to_one_account_refuses_that_account_alone(self):
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0)
            b = sign_in_as(td, folder, "b", 1)
            assert error_of(td.request(a, search(CHAT, "x"))) == (400, "CHANNEL_PRIVATE")
            assert td.request(b, search(CHAT, "x"))["@type"] == "foundChatMessages"
        data = fixture()
        data["channels"]["flooded"]["fail"] = {"on": "search", "code": 400, "message": "CHANNEL_PRIVATE",
                                               "accounts": [0]}
        in_child(data, scenario)

    def test_fixture_problems_with_accounts_and_limits(self):
        limit = {"method": "searchChatMessages", "requests": 1, "per_seconds": 1, "wait_seconds": 1}
        cases = [
            ({"accounts": ACCOUNTS, "me": {"first_name": "X"}}, 'give either "accounts" or "me" and "sign_in"'),
            ({"accounts": []}, "fixture.accounts: expected a non-empty array"),
            ({"accounts": [{"me": {"id": 5}}, {"me": {"id": 5}}]}, "accounts[1].me.id: the same as accounts[0]'s"),
            ({"accounts": [{"sign_in": {"phone": "+1 555"}}, {"sign_in": {"phone": "1555"}}]},
             "accounts[1].sign_in.phone: the same as accounts[0]'s"),
            ({"accounts": [{"sign_in": {"qr": {"renew_after_ms": 0}}}]},
             "accounts[0].sign_in.qr.renew_after_ms: must be positive"),
            ({"accounts": [{"me": {"id": 1}, "phone": "1"}]}, 'accounts[0]: unknown key "phone"'),
            ({"flood_limits": [dict(limit, method="getMessages")]}, "flood_limits[0].method: one of"),
            ({"flood_limits": [dict(limit, requests=0)]}, "flood_limits[0].requests: at least 1"),
            ({"flood_limits": [dict(limit, wait_seconds=1209601)]}, "flood_limits[0].wait_seconds: from 1 to"),
            ({"flood_limits": [dict(limit, seconds=1)]}, 'flood_limits[0]: unknown key "seconds"'),
            ({"time_scale": 0}, "fixture.time_scale: a positive number"),
            ({"accounts": ACCOUNTS, "flood_limits": [dict(limit, account=3)]},
             "flood_limits[0].account: the index of one of the accounts"),
            ({"accounts": [{"revoke_after_ms": -1}]}, "accounts[0].revoke_after_ms: a number of milliseconds"),
        ]

        def scenario(td, folder):
            td.new_client()

        for entry, problem in cases:
            death, errors = child_death(entry, scenario)
            assert death == signal.SIGABRT and problem in errors, (entry, death, errors)


def limited(*limits, **changes):
    return fixture(time_scale=SCALE, flood_limits=[
        {"method": m, "requests": r, "per_seconds": t, "wait_seconds": w} for m, r, t, w in limits], **changes)


@unittest.skipIf(FAKE_LIBRARY is None, "the stand-in libtdjson is not built (set FAKE_TDJSON_LIBRARY)")
class FloodLimitTest(unittest.TestCase):

    def test_the_window_slides_per_account_and_method_and_a_wait_closes_the_method(self):
        # 3 searches per 40 s (2 s here); the 4th meets FLOOD_WAIT_70, which TDLib cannot sit out.
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0)
            a2 = sign_in_as(td, folder, "a2", 0)  # another session of the same account
            b = sign_in_as(td, folder, "b", 1)
            assert td.request(a, search(CHAT, "x"))["@type"] == "foundChatMessages"
            time.sleep(1.0)
            for client in (a, a2):
                assert td.request(client, search(CHAT, "x"))["@type"] == "foundChatMessages"
            time.sleep(1.3)  # the first search has left the window, the other two have not
            assert td.request(a2, search(CHAT, "x"))["@type"] == "foundChatMessages"
            began = time.time()
            assert error_of(td.request(a, search(CHAT, "x"))) == too_many(70)
            assert time.time() - began < 0.5, "a wait beyond 60 s is not sat out"
            # The method stays closed to the account for the wait, the window aside: a search 44 s later meets
            # the rest of it, short enough for TDLib to sit out. The other methods and accounts stay open.
            time.sleep(2.2)
            began = time.time()
            rest = td.send(a2, search(CHAT, "y"))
            assert td.request(a, get_message())["@type"] == "message"
            assert td.request(a, resolve())["@type"] == "chat"
            for _ in range(3):
                assert td.request(b, search(CHAT, "x"))["@type"] == "foundChatMessages"
            assert td.answer(rest, timeout=5)["@type"] == "foundChatMessages"
            assert 20 <= (time.time() - began) / SCALE <= 36
            assert td.request(a, search(CHAT, "x"))["@type"] == "foundChatMessages"

            stats = td.stats()["accounts"]
            assert stats[0]["calls"]["searchChatMessages"] == 7 and stats[1]["calls"]["searchChatMessages"] == 3, \
                stats
            assert stats[0]["flood_waits"] == {"searchChatMessages": 2}, stats[0]
            assert stats[0]["too_many_requests"] == {"searchChatMessages": 1}, stats[0]
            assert stats[0]["queries"] == {"searchChatMessages": 8, "getMessage": 1, "searchPublicChat": 3}, stats[0]
            assert stats[1]["flood_waits"] == {} and stats[1]["queries"]["searchChatMessages"] == 3, stats[1]
            assert stats[2]["calls"] == {} and stats[2]["signed_in_clients"] == [], stats[2]
        in_child(limited(("searchChatMessages", 3, 40, 70)), scenario)

    def test_a_limit_given_to_one_account_leaves_the_others_alone(self):
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0)
            b = sign_in_as(td, folder, "b", 1)
            for _ in range(3):
                assert td.request(a, search(CHAT, "x"))["@type"] == "foundChatMessages"
            assert td.request(b, search(CHAT, "x"))["@type"] == "foundChatMessages"
            assert error_of(td.request(b, search(CHAT, "x"))) == too_many(61)
        data = limited(("searchChatMessages", 1, 100, 61))
        data["flood_limits"][0]["account"] = 1
        in_child(data, scenario)

    def test_tdlib_holds_a_short_wait_and_resends_until_its_waits_pass_60_s(self):
        # (limit: requests, per_seconds, wait_seconds), how the held request ends, after how many seconds of
        # Telegram's, and how many flood waits it met.
        cases = [
            # The resend after 40 s meets the limit again: 80 s > 60, 429 instead of a second wait.
            ((1, 100, 40), too_many(40), 40, 2),
            # 30 + 30 = 60 is still waited out; the third wait is one too many.
            ((1, 100, 30), too_many(30), 60, 3),
            # The second resend finds the window clear (only the first resend is in it).
            ((2, 8, 5), "foundChatMessages", 10, 2),
            # Refused queries count too: every resend keeps the window full until the waits pass 60 s.
            ((2, 10, 4), too_many(4), 60, 16),
            ((1, 100, 61), too_many(61), 0, 1),
        ]
        for (requests, per_seconds, wait_seconds), outcome, after, waits in cases:
            def scenario(td, folder, requests=requests, outcome=outcome, after=after, waits=waits):
                a = sign_in_as(td, folder, "a", 0)
                b = sign_in_as(td, folder, "b", 1)
                for _ in range(requests):
                    assert td.request(a, search(CHAT, "x"))["@type"] == "foundChatMessages"
                began = time.time()
                held = td.send(a, search(CHAT, "x"))
                time.sleep(0.2)
                if after > 0:
                    assert delayed_requests(td, a) == 1
                    # Held silently: another account's search goes through meanwhile.
                    assert td.request(b, search(CHAT, "x"))["@type"] == "foundChatMessages"
                answer = td.answer(held, timeout=after * SCALE + 3)
                took = (time.time() - began) / SCALE
                if isinstance(outcome, str):
                    assert answer["@type"] == outcome, answer
                else:
                    assert error_of(answer) == outcome, answer
                assert after - 1 <= took <= after + 12, (took, after)
                stats = account_stats(td, 0)
                assert stats["flood_waits"]["searchChatMessages"] == waits, stats
                assert stats["queries"]["searchChatMessages"] == requests + waits + (1 if after == 10 else 0), stats
                assert stats["calls"]["searchChatMessages"] == requests + 1, stats
            with self.subTest(limit=(requests, per_seconds, wait_seconds)):
                in_child(limited(("searchChatMessages", requests, per_seconds, wait_seconds)), scenario)

    def test_each_method_has_its_own_limit_and_a_chat_flood_wait_meets_resends_too(self):
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0, resolved=False)
            assert td.request(a, resolve())["@type"] == "chat"
            assert error_of(td.request(a, resolve())) == too_many(90)
            assert td.request(a, get_message())["@type"] == "message"
            assert error_of(td.request(a, {"@type": "getMessages", "chat_id": CHAT, "message_ids": [1 << 20]})) == \
                too_many(90)
            # The chat's flood_wait counts TDLib's resends: its second FLOOD_WAIT_40 ends the search with 429.
            began = time.time()
            assert error_of(td.request(a, search(CHAT, "x"), timeout=5)) == too_many(40)
            assert 39 <= (time.time() - began) / SCALE <= 52
            assert td.request(a, search(CHAT, "x"))["@type"] == "foundChatMessages"
            assert td.stats()["channels"]["flooded"] == {"resolve": 2, "search": 2, "get": 2, "flood_waits": 2,
                                                          "history": 0, "difference": 0}
            assert account_stats(td, 0)["flood_waits"] == {"searchPublicChat": 1, "getMessage": 1,
                                                           "searchChatMessages": 2}
        data = limited(("searchPublicChat", 1, 100, 90), ("getMessage", 1, 100, 90))
        data["channels"]["flooded"]["flood_wait"] = {"on": "search", "seconds": 40, "times": 2}
        in_child(data, scenario)

    def test_a_server_error_is_retried_with_backoff_until_429(self):
        # (the chat's fail, what the request gets, after how many seconds of TDLib's, the 500s met)
        cases = [
            # Waits of 1, 2, 4, 8 and 16 s; the 6th error would wait 32, past 60 in all.
            ({"code": 500, "message": "INTERNAL_SERVER_ERROR"}, too_many(32), 31, 6),
            ({"code": -503, "message": "Timeout"}, too_many(32), 31, 6),
            # Resent every second, 61 times.
            ({"code": 500, "message": "WORKER_BUSY_TOO_LONG_RETRY"}, too_many(1), 60, 61),
            # Other server errors are not retried.
            ({"code": 503, "message": "SERVICE_UNAVAILABLE"}, (503, "SERVICE_UNAVAILABLE"), 0, 0),
        ]
        for fail, outcome, after, errors in cases:
            def scenario(td, folder, outcome=outcome, after=after, errors=errors):
                a = sign_in_as(td, folder, "a", 0)
                began = time.time()
                answer = td.request(a, search(CHAT, "x"), timeout=after * SCALE + 3)
                took = (time.time() - began) / SCALE
                assert error_of(answer) == outcome, answer
                assert after - 1 <= took <= after + 12, (took, after)
                stats = account_stats(td, 0)
                assert stats["server_errors"].get("searchChatMessages", 0) == errors, stats
                assert stats["too_many_requests"].get("searchChatMessages", 0) == (1 if errors else 0), stats
                assert td.stats()["channels"]["flooded"]["search"] == 1
            data = fixture(time_scale=SCALE)
            data["channels"]["flooded"]["fail"] = dict(fail, on="search")
            with self.subTest(fail=fail):
                in_child(data, scenario)

    def test_tdlib_s_own_seconds_by_default_and_close_answers_what_is_held(self):
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0)
            held = td.send(a, search(CHAT, "x"))
            time.sleep(1.5)  # waits of 1 s and 2 s: still held
            assert delayed_requests(td, a) == 1
            assert not [e for e in td.unclaimed if e.get("@extra") == held]
            assert td.request(a, {"@type": "close"})["@type"] == "ok"
            assert error_of(td.answer(held, timeout=1)) == (500, "Request aborted")
            assert account_stats(td, 0)["server_errors"] == {"searchChatMessages": 2}
        data = fixture()
        data["channels"]["flooded"]["fail"] = {"on": "search", "code": 500, "message": "INTERNAL_SERVER_ERROR"}
        in_child(data, scenario, timeout=30)

    def test_a_held_download_is_sent_again_and_its_parts_come_late(self):
        # Two downloadFile per 30 s (1.5 s here): the third meets FLOOD_WAIT_20, its resend another (the window
        # still holds all three), and the second resend finds the window clear: the bytes come 40 s late.
        for data in (media_fixture(), base.paced_fixture()):
            def scenario(td, folder):
                client, _ = signed_in_media_client(td, folder)
                for offset in (0, 1 << 19):
                    assert td.request(client, download(18, offset, 4096))["@type"] == "file"
                written = td.stats()["files"]["18"]["bytes_written"]
                began = time.time()
                held = td.send(client, download(18, 1 << 20, 4096))
                time.sleep(1.5)
                assert td.stats()["files"]["18"]["bytes_written"] == written, "parts came during the wait"
                answer = td.answer(held, timeout=3)
                assert 39 <= (time.time() - began) / SCALE <= 52
                local = answer["local"]
                assert local["download_offset"] == 1 << 20 and local["downloaded_prefix_size"] >= 4096, answer
                stats = td.stats()["accounts"][0]
                assert stats["flood_waits"] == {"downloadFile": 2} and stats["too_many_requests"] == {}, stats
                assert stats["queries"]["downloadFile"] == 5, stats
            data.update(time_scale=SCALE, flood_limits=[
                {"method": "downloadFile", "requests": 2, "per_seconds": 30, "wait_seconds": 20}])
            with self.subTest(download=data["download"]):
                in_child(data, scenario, prepare=base.FileTest.write_photo)

    def test_a_download_meets_its_limit_held_then_failed_as_tdlib_fails_it(self):
        # One downloadFile per 100 s (5 s here); a second one meets FLOOD_WAIT_40, and its resend another.
        def scenario(td, folder):
            client, _ = signed_in_media_client(td, folder)
            first = td.request(client, download(18, 0, 4096))
            assert first["local"]["downloaded_prefix_size"] >= 4096, first
            began = time.time()
            held = td.send(client, download(18, 1 << 20, 4096))
            time.sleep(0.5)
            assert not [e for e in td.unclaimed if e.get("@extra") == held], "the download was not held"
            assert error_of(td.answer(held, timeout=5)) == (400, "File download has failed or was canceled")
            assert 39 <= (time.time() - began) / SCALE <= 52
            # An asynchronous one is answered with the file as it is, and nothing more is fetched.
            written = td.stats()["files"]["18"]["bytes_written"]
            quick = td.request(client, download(18, 1 << 20, 4096, synchronous=False))
            assert quick["@type"] == "file" and not quick["local"]["is_downloading_completed"], quick
            time.sleep(2.5)
            assert td.stats()["files"]["18"]["bytes_written"] == written
            stats = td.stats()["accounts"][0]
            assert stats["flood_waits"]["downloadFile"] == 4 and stats["too_many_requests"]["downloadFile"] == 2, \
                stats
        data = media_fixture()
        data.update(time_scale=SCALE, flood_limits=[
            {"method": "downloadFile", "requests": 1, "per_seconds": 100, "wait_seconds": 40}])
        in_child(data, scenario, prepare=base.FileTest.write_photo)


    def test_each_part_of_a_running_download_meets_the_limits_on_its_own(self):
        # TDLib sends one query per part: ten per 30 s (1.5 s here) let ten parts of one running downloadFile
        # through, and the eleventh meets the wait. FLOOD_WAIT_20 (1 s here) holds it and the five parts after
        # it; their resends meet it again (the window still holds them all), the second resends find the window
        # clear, and the download completes 40 s late. A wait past 60 s fails the running download instead.
        size = 1 << 20  # 16 parts
        for wait in (20, 120):
            def scenario(td, folder, wait=wait):
                client, _ = signed_in_media_client(td, folder)
                began = time.time()
                answer = td.request(client, download(18, 0, 0), timeout=10)
                stats = account_stats(td, 0)
                written = td.stats()["files"]["18"]["bytes_written"]
                if wait <= 60:
                    assert answer["@type"] == "file" and answer["local"]["is_downloading_completed"], answer
                    assert (time.time() - began) / SCALE >= 2 * wait - 1
                    assert written == size, written
                    assert stats["too_many_requests"] == {}, stats
                else:
                    assert error_of(answer) == (400, "File download has failed or was canceled")
                    assert written == 10 * (64 << 10), written
                    assert stats["too_many_requests"] == {"downloadFile": 1}, stats
                assert stats["calls"]["downloadFile"] == 1, stats
                assert stats["queries"]["downloadFile"] >= 11 and stats["flood_waits"]["downloadFile"] >= 1, stats
            data = base.paced_fixture(size=size, part_rtt_ms=20)
            data.update(time_scale=SCALE, flood_limits=[
                {"method": "downloadFile", "requests": 10, "per_seconds": 30, "wait_seconds": wait}])
            with self.subTest(wait=wait):
                in_child(data, scenario, prepare=base.FileTest.write_photo)


@unittest.skipIf(FAKE_LIBRARY is None, "the stand-in libtdjson is not built (set FAKE_TDJSON_LIBRARY)")
class FollowLimitTest(unittest.TestCase):

    def test_joining_past_channels_limit_is_channels_too_much_for_that_account_only(self):
        chats = {f"chan{k}": {"chat_id": CHAT - k, "messages": [text_message(1, "x")]} for k in range(3)}

        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0, resolved=False)
            b = sign_in_as(td, folder, "b", 1, resolved=False)
            for client in (a, b):
                for k in range(3):
                    assert td.request(client, {"@type": "searchPublicChat", "username": f"chan{k}"})["@type"] == "chat"
            for k in range(2):
                assert td.request(a, {"@type": "joinChat", "chat_id": CHAT - k})["@type"] == "chatJoinResultSuccess"
            assert td.request(a, {"@type": "joinChat", "chat_id": CHAT})["@type"] == "chatJoinResultSuccess"
            assert error_of(td.request(a, {"@type": "joinChat", "chat_id": CHAT - 2})) == (400, "CHANNELS_TOO_MUCH")
            assert td.request(b, {"@type": "joinChat", "chat_id": CHAT - 2})["@type"] == "chatJoinResultSuccess"
            # Leaving makes room; opening is not joining and has no such limit.
            assert td.request(a, {"@type": "leaveChat", "chat_id": CHAT})["@type"] == "ok"
            assert td.request(a, {"@type": "joinChat", "chat_id": CHAT - 2})["@type"] == "chatJoinResultSuccess"
            assert td.request(a, {"@type": "openChat", "chat_id": CHAT})["@type"] == "ok"
            assert account_stats(td, 0)["queries"]["joinChat"] == 5
        in_child(fixture(channels=chats, channels_limit=2), scenario)

    def test_difference_polls_count_against_their_flood_limit_and_resume_after_the_wait(self):
        def scenario(td, folder):
            a = sign_in_as(td, folder, "a", 0)
            assert td.request(a, {"@type": "openChat", "chat_id": CHAT})["@type"] == "ok"
            # Every 100 ms, 3 per 10 s (0.5 s here), then a wait of 20 s (1 s here): no poll meanwhile.
            time.sleep(0.9)
            stats = account_stats(td, 0)
            assert stats["queries"]["getChannelDifference"] == 4, stats
            assert stats["flood_waits"]["getChannelDifference"] == 1, stats
            time.sleep(0.8)
            stats = account_stats(td, 0)
            assert stats["queries"]["getChannelDifference"] >= 5, stats
            assert td.stats()["channels"]["flooded"]["difference"] == stats["queries"]["getChannelDifference"]
        in_child(limited(("getChannelDifference", 3, 10, 20), difference_interval_ms=100), scenario)


if __name__ == "__main__":
    unittest.main()
