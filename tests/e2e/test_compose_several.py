"""packaging/compose.yaml's profile "several" as compose would read it: the
instances nginx balances are the profile's, and they share one index."""

import os
import re
import unittest

import yaml

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")


class ComposeSeveral(unittest.TestCase):
    def test_nginx_balances_the_profiles_instances_which_share_one_index(self):
        with open(os.path.join(PACKAGING, "compose.yaml")) as source:
            services = yaml.safe_load(source)["services"]
        several = {name for name, service in services.items() if "several" in service.get("profiles", [])}
        self.assertEqual(several, {"postgres", "chanrelay-a", "chanrelay-b", "nginx"})
        self.assertNotIn("profiles", services["chanrelay"], "the single instance stays the default")
        with open(os.path.join(PACKAGING, "nginx-several.conf")) as source:
            upstream = re.findall(r"^\s*server (\S+):9999\b", source.read(), re.M)
        self.assertEqual(sorted(upstream), ["chanrelay-a", "chanrelay-b"])
        options = [services[name]["environment"]["CHANRELAY_OPTIONS"] for name in upstream]
        self.assertEqual(options[0], options[1])
        self.assertIn("--index postgresql://chanrelay@postgres:5432/chanrelay", options[0])
        self.assertNotEqual(services["chanrelay-a"]["env_file"], services["chanrelay-b"]["env_file"],
                            "each instance its own account")
        self.assertNotEqual(services["chanrelay-a"]["volumes"][0], services["chanrelay-b"]["volumes"][0])


if __name__ == "__main__":
    unittest.main()
