"""What the Python benchmarks share: the build they run, and how a figure
is told beside its limit."""

import argparse
import os


def use_build_dir(description=None):
    """Reads --build-dir and points tests/e2e/service.py (through loadkit) at that build's binary and
    stand-in; import loadkit after this. Gives the parsed options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build-dir", default="build")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    os.environ["CHANRELAY_BINARY"] = os.path.join(build_dir, "chanrelay")
    os.environ["CHANRELAY_BUILD_DIR"] = build_dir
    return options


def share(figure, limit):
    return f"{figure / limit * 100:.0f}% of the limit"
