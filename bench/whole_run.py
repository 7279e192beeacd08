#!/usr/bin/python3 -B
"""A whole `kestrun --action=list` on a simulated Mac with 1,000 (and then 10,000) inventory
products and updates on all three paths (scenario out_of_date_mac, with further Tarn products in
tarnpim.db, each installed in a folder of its own, so that Kestrun describes every one of them).

The run contains mandated waits: every Quellix progress poll waits 300 ms first. A first run with
the debug log switched on counts those polls; then the timed runs (debug off) are measured inside
the machine around the kestrun process alone (no sandbox start-up), with the peak resident memory
of the process from getrusage. Prints the median wall time, the mandated waits it contains, the
difference beside its target of at most 0.3 s, and the peak resident memory beside its target of
at most 30 MB. The substitutes' share (loading the simulated maker's libraries and what they
link, libcurl among them, which the real libraries do not cost here) is measured apart, by loading
the same libraries in the same machine, and shown beside Kestrun's own work. The 10,000-product
run has no target; it shows how the figures grow. Run as root: bench/whole_run.py [rounds]
"""

import json
import os
import shutil
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from macsim_lib import Machine  # noqa: E402

KESTRUN = os.path.join(REPO, "build", "default", "kestrun")
POLL_S = 0.300
SIZES = (1000, 10000)
LIBRARIES = [
    "/Library/Application Support/Corvane/Corvane Desktop Common/DIRAdu/Quellix.framework/Quellix",
    "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/Ostle.dylib",
    "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/TarnPIM.dylib",
    "/Library/Application Support/Corvane/HarboVX/Application/PellumUpdateHelperLib.dylib",
]
# Loads the substitute libraries in a fresh process and reports how long that took.
LOAD = (
    "import ctypes, sys, time\n"
    "start = time.perf_counter()\n"
    "for path in sys.argv[1:]:\n"
    "    ctypes.CDLL(path)\n"
    "print(time.perf_counter() - start)\n"
)
# Runs kestrun inside the machine and reports its wall time and peak resident memory (KiB).
MEASURE = (
    "import resource, subprocess, sys, time\n"
    "start = time.perf_counter()\n"
    "done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
    "wall = time.perf_counter() - start\n"
    "print(done.returncode, wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
)


def scenario(products):
    with open(os.path.join(REPO, "sim", "scenarios", "out_of_date_mac.json"), encoding="utf-8") as f:
        s = json.load(f)
    for i in range(products):
        s["tarn_products"].append({
            "sap_code": f"P{i:05d}", "version": "1.0.0",
            "install_folder": f"/Applications/Corvane Products/Product {i}",
            "meta": {"Name": f"Product {i}", "BaseVersion": "1.0", "BuildVersion": "1.0.0.1",
                     "CodexVersion": "1.0.0", "Platform": "osx10-64", "InstallLang": "en_GB"},
            "packages": [{"name": f"P{i:05d}Core", "version": "1.0.0.1"}],
        })
    return s


def measure(products, rounds, work):
    mac = Machine.build(scenario(products), os.path.join(work, f"mac{products}"), kestrun=KESTRUN)
    kestrun = mac.scenario["kestrun_path"]
    # Count the polls once, with the debug log on.
    switch = mac.host_path("/Users/alice/Library/Logs/Feyda.debug")
    os.makedirs(os.path.dirname(switch), exist_ok=True)
    open(switch, "w").close()
    first = mac.run([kestrun, "--action=list"])
    if first.code != 0:
        sys.exit(f"kestrun --action=list ended {first.code}:\n{first.stdout}{first.stderr}")
    polls = sum(1 for r in mac.kestrun_log().records
                if r.message.startswith("CheckForUpdates statusCode("))
    os.unlink(switch)
    listed = first.stdout.count("\t\t(")
    times, peaks, loads = [], [], []
    for _ in range(rounds):
        result = mac.run(["python3", "-I", "-c", MEASURE, kestrun, "--action=list"])
        code, wall, peak = result.stdout.split()
        if code != "0":
            sys.exit(f"a timed run ended {code}")
        times.append(float(wall))
        peaks.append(int(peak))
        loaded = mac.run(["python3", "-I", "-c", LOAD, *LIBRARIES])
        if loaded.code != 0:
            sys.exit(f"loading the substitutes failed: {loaded.stderr}")
        loads.append(float(loaded.stdout))
    wall = statistics.median(times)
    load = statistics.median(loads)
    waits = polls * POLL_S
    own = wall - waits - load
    target = "   (target: at most 300 ms)" if products == 1000 else ""
    memory = "   (target: at most 30 MB)" if products == 1000 else ""
    print(f"inventory products: {products + 2}, each in its install folder; updates listed on "
          f"three paths: {listed}")
    print(f"   whole run (median of {rounds}): {wall * 1000:.0f} ms; mandated waits in it: "
          f"{polls} Quellix polls x 300 ms = {waits * 1000:.0f} ms; loading the substitutes: "
          f"{load * 1000:.0f} ms")
    print(f"   Kestrun's own work: {own * 1000:.0f} ms{target}")
    print(f"   peak resident memory: {max(peaks) / 1024:.1f} MB{memory}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    if not os.path.isfile(KESTRUN):
        sys.exit(f"{KESTRUN} is missing: build the default preset first")
    os.makedirs(os.path.join(REPO, "build"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-whole-run-", dir=os.path.join(REPO, "build"))
    try:
        for products in SIZES:
            measure(products, rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
