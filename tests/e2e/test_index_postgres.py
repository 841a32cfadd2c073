"""The post index in PostgreSQL (--index postgresql://...) of the shipped
binary: what start-up accepts, and what /health tells while the server is
there, gone and back."""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
import postgres  # noqa: E402
import service  # noqa: E402


def tables(server, database):
    return [row[0] for row in server.sql(database, "SELECT table_name FROM information_schema.tables "
                                                   "WHERE table_schema = 'public' ORDER BY table_name")]


class PostgresIndexAtStart(unittest.TestCase):
    def setUp(self):
        self.server = postgres.shared()
        self.database = self.server.new_database()
        self.uri = self.server.uri(self.database)

    def test_a_newer_schema_is_refused_with_status_2_and_what_to_do(self):
        self.server.sql(self.database, "CREATE TABLE chanrelay_index(application text, schema_version integer); "
                                       "INSERT INTO chanrelay_index VALUES ('chanrelay', 2)")
        result = service.run(["--index", self.uri, "--channels", "films"])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("has schema 2, newer than schema 1", result.stderr)
        self.assertIn("run a newer chanrelay", result.stderr)

    def test_a_database_not_ours_is_refused_and_nothing_is_written_to_it(self):
        for setup, why in [("CREATE TABLE orders(id integer); INSERT INTO orders VALUES (1)", "other tables"),
                           ("CREATE TABLE chanrelay_index(application text, schema_version integer); "
                            "INSERT INTO chanrelay_index VALUES ('ledger', 1)", "marked as a database of ledger")]:
            with self.subTest(why):
                database = self.server.new_database()
                self.server.sql(database, setup)
                before = tables(self.server, database)
                result = service.run(["--index", self.server.uri(database), "--channels", "films"])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("is not a chanrelay index", result.stderr)
                self.assertIn(why, result.stderr)
                self.assertEqual(tables(self.server, database), before)

    def test_a_password_in_the_uri_is_refused_and_never_repeated(self):
        uri = f"postgresql://chanrelay:hunter2@127.0.0.1:{self.server.port}/{self.database}"
        result = service.run(["--index", uri, "--channels", "films"])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("PGPASSWORD", result.stderr)
        self.assertNotIn("hunter2", result.stderr + result.stdout)
        self.assertEqual(tables(self.server, self.database), [])


class PostgresIndexServing(unittest.TestCase):
    def setUp(self):
        self.server = postgres.shared()
        self.database = self.server.new_database()
        self.folder = tempfile.mkdtemp(prefix="chanrelay-pgindex-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def health_index(self, running):
        status, health = running.get_json("/health")
        self.assertEqual(status, 200)
        return health["index"]

    def test_health_tells_the_index_unavailable_while_the_server_is_gone_and_back_after(self):
        fixture = {"me": {"first_name": loadkit.FIRST_NAME}, "channels": {}}
        running = loadkit.start_service(fixture, self.folder,
                                        args=("--index", self.server.uri(self.database), "--index-connections", "2"))
        self.addCleanup(running.stop)
        self.assertIn("chanrelay_index", tables(self.server, self.database))
        self.assertEqual(self.health_index(running)["searchable"], True)
        self.server.stop()
        self.addCleanup(lambda: self.server.process or self.server.start())
        self.assertTrue(loadkit.wait_until(lambda: self.health_index(running) == "unavailable", 15))
        self.server.start()
        self.assertTrue(loadkit.wait_until(lambda: isinstance(self.health_index(running), dict), 15))
        log = running.stderr() + running.stdout()
        self.assertEqual(log.count("cannot be reached"), 1, log)
        self.assertEqual(log.count("is reachable again"), 1, log)


if __name__ == "__main__":
    unittest.main()
