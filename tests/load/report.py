"""Prints the figures the load tests wrote (CHANRELAY_LOAD_REPORT, one JSON
object a line) as Markdown tables: one for the HTTP load, one for resources,
one for the faults.

Usage: python3 report.py figures.jsonl
"""

import json
import sys


def rows(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def table(title, columns, records):
    if not records:
        return
    print(f"\n### {title}\n")
    print("| scenario | " + " | ".join(columns) + " |")
    print("|---|" + "---|" * len(columns))
    for r in records:
        print(f"| {r['scenario']} | " + " | ".join(str(r.get(c, "")) for c in columns) + " |")


def main(path):
    records = rows(path)
    load = [r for r in records if "requests" in r]
    resources = [r for r in records if r["scenario"].endswith(" resources")]
    others = [r for r in records if r not in load and r not in resources]
    form = "long" if any(r.get("long") for r in records) else "short"
    print(f"Load and fault figures ({form} form)")
    table("HTTP load (wrk)", ["connections", "requests", "rps", "errors", "non_200", "mismatched", "p50_ms",
                              "p90_ms", "p99_ms", "max_ms", "cpu_s", "login_kept_alive_ms_max",
                              "login_new_connection_ms_max"], load)
    table("Memory and descriptors", ["rss_idle_mib", "rss_peak_mib", "rss_after_mib", "fds_idle", "fds_peak",
                                     "fds_after"], resources)
    for r in others:
        shown = ", ".join(f"{k}={v}" for k, v in r.items() if k not in ("scenario", "long"))
        print(f"- {r['scenario']}: {shown}")


if __name__ == "__main__":
    main(sys.argv[1])
