#!/usr/bin/python3
"""Runs every test binary of a CMake build once, with all its cases, instead of once per case.

ctest starts a process per discovered GoogleTest case. Under the sanitizers a process costs about a
second to start and to check for leaks at exit, which over some 700 cases is minutes; one process
per binary keeps the checks and drops that cost. The binaries and their folders come from ctest's
own list. A failing binary's output is printed whole.

    scripts/run_test_binaries.py BUILD_DIR [JOBS]
"""

import collections
import json
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def binaries(build):
    """(command, folder, cases) per binary, the one with the most cases first."""
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    cases = collections.Counter()
    folders = {}
    for test in json.loads(listing)["tests"]:
        command = test["command"]
        # A discovered case is its binary with a filter; anything else runs as ctest runs it.
        key = (command[0],) if any(a.startswith("--gtest_filter=") for a in command) else tuple(command)
        folder = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), build)
        cases[key] += 1
        folders[key] = folder
    return [(list(key), folders[key], n) for key, n in cases.most_common()]


def run(entry):
    command, folder, _ = entry
    done = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return command, done.returncode, done.stdout


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    start = time.monotonic()
    entries = binaries(build)
    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for command, code, output in pool.map(run, entries):
            if code != 0:
                failed.append(command[0])
                print(output, end="")
                print(f"FAILED (exit {code}): {' '.join(command)}", flush=True)
    seconds = time.monotonic() - start
    cases = sum(n for _, _, n in entries)
    print(f"{len(entries) - len(failed)} of {len(entries)} test binaries passed ({cases} cases) in {seconds:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
