#!/usr/bin/python3 -B
"""A whole `kestrun --action=list` on a simulated Mac with 100, 1,000, 10,000 and 50,000 inventory
products and updates on all three paths (scenario out_of_date_mac, with further Tarn products in
tarnpim.db, each installed in a folder of its own, so that Kestrun describes every one of them).

The run contains mandated waits: every Quellix progress poll waits 300 ms first. A first run with
the debug log switched on counts those polls; then the timed runs (debug off) are measured inside
the machine around the kestrun process alone (no sandbox start-up), with the peak resident memory
of the process from getrusage. The substitutes' share is timed inside as many further runs, with
perf's entry and return probes on every exported entry point of the simulated maker's libraries
and on the loader's dlopen and dlclose: the time spent loading and unloading them and what they
link (libcurl among them, which the real libraries do not cost here) and inside their calls (the
Ostle substitute reads the whole inventory again as the real library would, and the substitutes
fetch their catalogs from the machine's update service). Where perf cannot place probes, the
share is measured apart instead: loading the libraries in a fresh process, and the Ostle answer
alone. A probed call also costs its probes' traps, which the timed runs do not have: the shortest
call timed in a run, which holds them and the least of work, is taken off every probed call.
Kestrun's own work is the wall time less the waits and that share (medians); the part of it spent
in the file operations that make its writes durable or take files away (its main thread's own
calls of fsync, rename, link, unlink and the like, timed in as many further runs with probes on
those too) is shown as well, as the floor writes nothing. Of the memory, the
resident pages of the files that only the substitute libraries bring (sampled from the process's
memory map during one more run) are shown apart too.

The floor is measured in the same machine in the same run: bench/whole_run_floor.cpp, linked only
to SQLite and libxml2, reads the four inventory tables once, stats every product's install folder
and parses the catalogs, which is the least work the job needs. Printed per size: the wall time,
the waits, the substitutes' share, Kestrun's own work beside the floor with their ratio (target:
at most 2 at 100 products, where start-up dominates, and at most 1.5 from 1,000 up), the wall
beside the waits, the share and that many times the floor, and the peak resident memory with
Kestrun's own part of it (target: at most 30 MB up to 10,000 products, at most 60 MB at 50,000).
Run as root: bench/whole_run.py [rounds] [sizes, comma-separated]; WHOLE_RUN_KESTRUN names another
kestrun to measure in place of this build's.
"""

import collections
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from macsim_lib import Machine  # noqa: E402
from macsim_lib.scenario import with_many_products  # noqa: E402

# Another build may be measured the same way, to compare it with this one: WHOLE_RUN_KESTRUN.
KESTRUN = os.environ.get("WHOLE_RUN_KESTRUN") or os.path.join(REPO, "build", "default", "kestrun")
POLL_S = 0.300
SIZES = (100, 1000, 10000, 50000)
FLOOR = os.path.join(REPO, "build", "default", "bench", "whole_run_floor")
INVENTORY = "/Library/Application Support/Corvane/tovs/tarnpim.db"
SERVICE_ROOT = "/macsim/service"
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
# Runs kestrun inside the machine and samples its memory map until it ends: prints the largest
# resident size (KiB) seen of the file mappings that are not kestrun's own (not the program, not a
# library it links: the substitute libraries and what they alone link). Those pages are the
# simulated maker's libraries', which the real ones would cost in their own way.
SHARE = (
    "import os, subprocess, sys, time\n"
    "own = set(sys.argv[2].split(':'))\n"
    "p = subprocess.Popen(sys.argv[3:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
    "most = 0\n"
    "while p.poll() is None:\n"
    "    share, path = 0, None\n"
    "    try:\n"
    "        for line in open(f'/proc/{p.pid}/smaps'):\n"
    "            parts = line.split(None, 5)\n"
    "            if len(parts) >= 5 and '-' in parts[0] and ':' in parts[3]:\n"
    "                path = parts[5].strip() if len(parts) > 5 else ''\n"
    "                path = os.path.realpath(path) if path.startswith('/') else None\n"
    "            elif line.startswith('Rss:') and path is not None and path not in own:\n"
    "                share += int(line.split()[1])\n"
    "    except OSError:\n"
    "        pass\n"
    "    most = max(most, share)\n"
    "    time.sleep(0.005)\n"
    "print(most)\n"
)
# The files of kestrun itself: the program and every library the loader gives it.
OWN_FILES = (
    "import os, subprocess, sys\n"
    "out = subprocess.run(['ldd', sys.argv[1]], capture_output=True, text=True).stdout\n"
    "paths = {os.path.realpath(sys.argv[1])}\n"
    "for line in out.splitlines():\n"
    "    for word in line.split():\n"
    "        if word.startswith('/'):\n"
    "            paths.add(os.path.realpath(word))\n"
    "print(':'.join(sorted(paths)))\n"
)
# The Ostle substitute's answer for the machine's catalogs, timed on its own: it reads the whole
# inventory again (as the real library would), work that is the library's and not Kestrun's.
OSTLE = (
    "import ctypes, sys, time\n"
    "lib = ctypes.CDLL(sys.argv[1])\n"
    "session = ctypes.c_char_p()\n"
    "lib.ostleCreateSession(ctypes.byref(session), 0)\n"
    "for path in sys.argv[2:]:\n"
    "    lib.ostleParseProductVyre(session, open(path, 'rb').read(), 0)\n"
    "answer = ctypes.c_char_p()\n"
    "start = time.perf_counter()\n"
    "status = lib.ostleGetLatestApplicableUpdates(session, 0, ctypes.byref(answer))\n"
    "print(status, time.perf_counter() - start)\n"
)
# Runs kestrun inside the machine and reports its wall time and peak resident memory (KiB).
MEASURE = (
    "import resource, subprocess, sys, time\n"
    "start = time.perf_counter()\n"
    "done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
    "wall = time.perf_counter() - start\n"
    "print(done.returncode, wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
)


PROBE_GROUP = "kswr"
FILES = "files"
FILE_CALLS = ("fsync", "fdatasync", "rename", "renameat", "link", "linkat", "unlink", "unlinkat",
              "rmdir")
PROBE_NAMES = ("Quellix", "Ostle", "TarnPIM", "Pellum helper")
EVENT = re.compile(r"^\s*(\S+)\s+(\d+)/(\d+)\s+([\d.]+):\s+" + PROBE_GROUP
                   + r"_(\w+):(\w+?)(__return)?:")


def perf(*args):
    return subprocess.run(["perf", *args], capture_output=True, text=True)


class Probes:
    """Entry and return probes (uprobes, through perf) on every entry point of the simulated
    maker's libraries in one machine, and on the loader's dlopen and dlclose: the time a run
    spends inside them, which is theirs and not Kestrun's, is then read from the run itself. The
    probes sit on the files (hard links outside the paths with spaces reach the same files); they
    are removed at the end. usable is False where perf cannot place them."""

    def __init__(self, mac):
        self.usable = False
        perf("probe", "-q", "-d", PROBE_GROUP + "_*:*")
        links = os.path.join(mac.folder, "probe-links")
        os.makedirs(links, exist_ok=True)
        placed = 0
        for name, path in zip(PROBE_NAMES, LIBRARIES):
            link = os.path.join(links, name.replace(" ", "_"))
            if os.path.lexists(link):
                os.unlink(link)
            os.link(os.path.realpath(mac.host_path(path)), link)
            # The exported entry points only: a probe costs a trap per call, which the library's
            # own inner functions, called once per product, would multiply.
            listed = subprocess.run(["nm", "-D", "--defined-only", link], capture_output=True,
                                    text=True).stdout
            symbols = [line.split()[2] for line in listed.splitlines()
                       if len(line.split()) == 3 and line.split()[1] == "T"]
            group = f"{PROBE_GROUP}_{name.replace(' ', '_')}"
            for symbol in symbols:
                ok = perf("probe", "-q", "-x", link, "--add", f"{group}:{symbol}={symbol}")
                ok_return = perf("probe", "-q", "-x", link, "--add",
                                 f"{group}:{symbol}__return={symbol}%return")
                placed += ok.returncode == 0 and ok_return.returncode == 0
        libc = os.path.realpath("/lib/x86_64-linux-gnu/libc.so.6")
        # Loading and unloading them: the loader maps, relocates and later unmaps each library
        # and the dozens it links, and runs their initialisers and finalisers.
        loads = []
        for call in ("dlopen", "dlclose"):
            loads.append(perf("probe", "-q", "-x", libc, "--add",
                              f"{PROBE_GROUP}_loading:{call}={call}"))
            loads.append(perf("probe", "-q", "-x", libc, "--add",
                              f"{PROBE_GROUP}_loading:{call}__return={call}%return"))
        self.usable = placed > 0 and all(r.returncode == 0 for r in loads)
        # The file operations that make Kestrun's own writes durable or take files away, timed
        # where its main thread calls them (not inside the libraries): shown apart within its own
        # work, as the floor writes nothing.
        self.files = True
        for call in FILE_CALLS:
            self.files = self.files and all(
                perf("probe", "-q", "-x", libc, "--add",
                     f"{PROBE_GROUP}_{FILES}:{call}{suffix}={call}{mark}").returncode == 0
                for suffix, mark in (("", ""), ("__return", "%return")))

    def close(self):
        perf("probe", "-q", "-d", PROBE_GROUP + "_*:*")

    def run(self, mac, argv, work, files=False):
        """Runs argv in the machine under the probes: its Result, and the milliseconds spent
        inside each library (outermost calls of the kestrun process's threads) and, as "total",
        inside any of them; with `files`, under the file operations' probes too, and the
        milliseconds spent in Kestrun's own calls of them (those made inside a library's call are
        the library's). A probe costs a trap only while it is recorded: the libraries' times are
        taken from runs without the file operations' probes, whose traps inside their calls
        would lengthen them."""
        data = os.path.join(work, "probes.data")
        groups = ["loading", *(name.replace(" ", "_") for name in PROBE_NAMES)]
        groups += [FILES] if files else []
        events = [arg for group in groups for arg in ("-e", f"{PROBE_GROUP}_{group}:*")]
        recorder = subprocess.Popen(["perf", "record", "-q", *events, "-a", "-o", data],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf places its events before the run starts
        result = mac.run(argv)
        recorder.send_signal(signal.SIGINT)
        recorder.wait()
        script = perf("script", "-i", data, "-F", "comm,pid,tid,time,event").stdout
        kestrun_pids = {m.group(2) for m in map(EVENT.match, script.splitlines())
                        if m and m.group(1) == "kestrun"}
        # Each open call: when it began and how many probed calls it holds so far, itself among
        # them; each span: an outermost call's start, end and that count.
        open_calls = collections.defaultdict(list)
        spans = collections.defaultdict(list)
        shortest = None
        for line in script.splitlines():
            m = EVENT.match(line)
            if not m or m.group(2) not in kestrun_pids:
                continue
            _, pid, tid, at, group, _, returned = m.groups()
            if group == FILES and tid != pid:
                continue  # the libraries' own threads remove files of theirs
            if not returned:
                open_calls[tid].append([float(at), 1])
            elif open_calls[tid]:
                start, calls = open_calls[tid].pop()
                length = float(at) - start
                shortest = length if shortest is None else min(shortest, length)
                if open_calls[tid]:
                    open_calls[tid][-1][1] += calls
                else:
                    spans[group.replace("_", " ")].append((start, float(at), calls))
        # A probed call costs its two traps, which the timed runs do not have: the shortest call
        # timed, which holds them and the least of work, is taken off for every probed call.
        trap = shortest or 0.0
        # Calls of one library made inside another's count once; Kestrun's own file operations
        # are no library's.
        total, end, traps = 0.0, None, 0
        for a, b, calls in sorted(s for name, held in spans.items() if name != FILES for s in held):
            traps += calls
            if end is None or a > end:
                total += b - a
                end = b
            elif b > end:
                total += b - end
                end = b
        inside = {name: sum(max(0.0, b - a - trap * calls) for a, b, calls in held) * 1000
                  for name, held in spans.items()}
        inside["total"] = max(0.0, total - trap * traps) * 1000
        inside["trap"] = trap * 1000
        return result, inside


def scenario(products):
    return with_many_products("out_of_date_mac", products)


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
    catalogs = [SERVICE_ROOT + path for path in mac.scenario["substitutes"]["ostle"]["catalogs"]]
    own_files = mac.run(["python3", "-I", "-c", OWN_FILES, kestrun])
    sampled = mac.run(["python3", "-I", "-c", SHARE, kestrun, own_files.stdout.strip(), kestrun,
                       "--action=list"])
    library_pages = int(sampled.stdout)
    waits = polls * POLL_S
    # The substitutes' share is timed inside as many further runs where perf can place probes:
    # everything the simulated maker's libraries do (their downloads from the machine's update
    # service among it), not only loading them and the Ostle answer. The timed runs themselves
    # run without probes, whose traps would count as Kestrun's own work.
    probes = Probes(mac)
    times, peaks, floors, shares, writes = [], [], [], [], []
    try:
        for _ in range(rounds):
            result = mac.run(["python3", "-I", "-c", MEASURE, kestrun, "--action=list"])
            code, wall, peak = result.stdout.split()
            if code != "0":
                sys.exit(f"a timed run ended {code}")
            times.append(float(wall))
            peaks.append(int(peak))
            if probes.usable:
                shares.append(probes.run(mac, [kestrun, "--action=list"], work)[1])
                if probes.files:
                    writes.append(probes.run(mac, [kestrun, "--action=list"], work, True)[1])
            else:
                # Measured apart: loading the libraries in a fresh process, the Ostle answer alone.
                loaded = mac.run(["python3", "-I", "-c", LOAD, *LIBRARIES])
                if loaded.code != 0:
                    sys.exit(f"loading the substitutes failed: {loaded.stderr}")
                answered = mac.run(["python3", "-I", "-c", OSTLE, LIBRARIES[1], *catalogs])
                status, seconds = answered.stdout.split()
                if status != "1":  # the library's success status
                    sys.exit(f"the Ostle substitute's answer ended {status}: {answered.stderr}")
                inside = {"loading": float(loaded.stdout) * 1000, "Ostle": float(seconds) * 1000}
                inside["total"] = inside["loading"] + inside["Ostle"]
                shares.append(inside)
            # The floor, started the same way from the same place.
            floor = mac.run(["python3", "-I", "-c", MEASURE, kestrun, INVENTORY, *catalogs],
                            kestrun=FLOOR)
            code, wall, _ = floor.stdout.split()
            if code != "0":
                sys.exit(f"the floor ended {code}: {floor.stderr}")
            floors.append(float(wall))
    finally:
        probes.close()
    wall = statistics.median(times)
    least = statistics.median(floors)
    share = {name: statistics.median(r.get(name, 0.0) for r in shares) / 1000
             for name in ("loading", *PROBE_NAMES, "total", "trap")}
    durable = statistics.median(r.get(FILES, 0.0) for r in writes) / 1000 if writes else 0.0
    own = wall - waits - share["total"]
    if probes.usable:
        share_text = (f"the substitutes' share, timed inside {len(shares)} more runs at their "
                      f"entry points: "
                      f"loading and unloading them {share['loading'] * 1000:.0f} ms, inside them "
                      + ", ".join(f"{name} {share[name] * 1000:.1f} ms" for name in PROBE_NAMES)
                      + f" (less the probes' traps, {share['trap'] * 1e6:.0f} microseconds a "
                      f"call)")
    else:
        share_text = (f"the substitutes' share, measured apart: loading them "
                      f"{share['loading'] * 1000:.0f} ms, the Ostle answer "
                      f"{share['Ostle'] * 1000:.0f} ms")
    peak = max(peaks) / 1024
    own_peak = peak - library_pages / 1024
    ratio_bound = 2 if products <= 100 else 1.5
    memory_bound = 60 if products > 10000 else 30
    print(f"inventory products: {products + 2}, each in its install folder; updates listed on "
          f"three paths: {listed}")
    print(f"   whole run (median of {rounds}): {wall * 1000:.0f} ms; mandated waits in it: "
          f"{polls} Quellix polls x 300 ms = {waits * 1000:.0f} ms; {share_text}")
    print(f"   Kestrun's own work: {own * 1000:.1f} ms; floor: {least * 1000:.1f} ms; own work / "
          f"floor: {own / least:.2f} x (target: at most {ratio_bound})")
    if probes.usable and probes.files:
        print(f"   of Kestrun's own work, its durable writes and removals (its main thread's "
              f"calls of {', '.join(FILE_CALLS)}: the run report at start and end, the lifted "
              f"preference file, the downloaded catalogs): {durable * 1000:.1f} ms")
    bound = waits + share["total"] + ratio_bound * least
    print(f"   wall beside the waits, the substitutes' share and {ratio_bound} x the floor: "
          f"{wall * 1000:.0f} ms (target: at most {bound * 1000:.0f} ms)")
    print(f"   peak resident memory: {peak:.1f} MB, of which the substitute libraries' pages "
          f"{library_pages / 1024:.1f} MB; Kestrun's own peak: {own_peak:.1f} MB "
          f"(target: at most {memory_bound})")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    sizes = [int(n) for n in sys.argv[2].split(",")] if len(sys.argv) > 2 else SIZES
    for program in (KESTRUN, FLOOR):
        if not os.path.isfile(program):
            sys.exit(f"{program} is missing: build the default preset first")
    os.makedirs(os.path.join(REPO, "build"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-whole-run-", dir=os.path.join(REPO, "build"))
    try:
        for products in sizes:
            measure(products, rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
