#!/usr/bin/python3 -B
"""The fleet rehearsal (sim/fleet) at 50 and 200 Macs, direct to the origin and through the site
mirror, all behind the real authenticating Squid over TLS: prints each rehearsal's closing lines,
then per rehearsal the origin's bytes beside the floor (the fleet's content once, what one cache in
front of the origin fetches; target through the mirror: at most 1.1 times it), the install runs'
p95 beside one Mac alone (the slowest kind, out of date on every path, rehearsed on its own;
target: at most 1.5 times it) and the most disk the machines took.
Run as root: bench/fleet.py [sizes, comma-separated]"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.join(HERE, "..", "sim", "fleet")
SIZES = (50, 200)
CLOSING = ("install run wall time", "return codes", "origin:", "squid:", "mirror:", "disk:",
           "every Mac", "Macs did not", "NOT AS PREDICTED")


def rehearse(work, macs, *args):
    result = os.path.join(work, "fleet.json")
    done = subprocess.run([FLEET, "--macs", str(macs), "--work", work, "--json", result, *args],
                          capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith(CLOSING) or line.strip().startswith("NOT AS PREDICTED"):
            print("   " + line)
    if done.returncode != 0:
        sys.stdout.write(done.stderr)
        print(f"   the rehearsal ended {done.returncode}: not every Mac ended as predicted")
    with open(result, encoding="utf-8") as f:
        return json.load(f)


def main():
    sizes = [int(n) for n in sys.argv[1].split(",")] if len(sys.argv) > 1 else SIZES
    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as work:
        print("one Mac alone (out of date on every path), direct:")
        alone = rehearse(work, 1, "--scenarios", "out_of_date")["install_seconds"]["max"]
        for macs in sizes:
            for name, args in (("direct", []), ("mirror", ["--mirror"])):
                print(f"{macs} Macs, {name}:")
                summary = rehearse(work, macs, *args)
                content = summary["content_bytes"]
                origin = summary["origin"]["bytes"]
                p95 = summary["install_seconds"]["p95"]
                bound = " (target: at most 1.1)" if name == "mirror" else ""
                print(f"   origin bytes: {origin} for {macs} Macs, {origin / macs:.0f} per Mac; "
                      f"beside the content once ({content} bytes): {origin / content:.2f} x{bound}")
                print(f"   install p95 {p95:.2f} s beside one Mac alone {alone:.2f} s: "
                      f"{p95 / alone:.2f} x (target: at most 1.5)")
                print(f"   disk at most: {summary['disk_bytes'] / 2**20:.0f} MB "
                      f"({summary['disk_bytes'] / 2**20 / macs:.1f} MB per Mac)")


if __name__ == "__main__":
    main()
