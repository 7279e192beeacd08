#!/usr/bin/python3 -B
"""The 50-Mac fleet rehearsal (sim/fleet), direct to the origin and through the site mirror, both
behind the real authenticating Squid: prints each rehearsal's table, then the origin's bytes per
Mac of each beside the floor, the fleet's content once (what one cache in front of the origin
would fetch), and that floor shared out over the Macs."""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.join(HERE, "..", "sim", "fleet")
MACS = int(os.environ.get("FLEET_MACS", "50"))


def rehearse(work, *args):
    result = os.path.join(work, "fleet.json")
    done = subprocess.run([FLEET, "--macs", str(MACS), "--work", work, "--json", result, *args],
                          capture_output=True, text=True)
    sys.stdout.write("".join("   " + line + "\n" for line in done.stdout.splitlines()))
    if done.returncode != 0:
        sys.stdout.write(done.stderr)
        print(f"   the rehearsal ended {done.returncode}: not every Mac ended as predicted")
    with open(result, encoding="utf-8") as f:
        return json.load(f)


def main():
    figures = {}
    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as work:
        for name, args in (("direct", []), ("mirror", ["--mirror"])):
            print(f"{MACS} Macs, {name}:")
            figures[name] = rehearse(work, *args)
    content = figures["direct"]["content_bytes"]
    print(f"content once (floor): {content} bytes, {content / MACS:.0f} bytes per Mac")
    for name, summary in figures.items():
        total = summary["origin"]["bytes"]
        print(f"origin bytes per Mac, {name}: {total / MACS:.0f} "
              f"({total / content:.2f}x the content once; {summary['origin']['requests']} requests; "
              f"install p50 {summary['install_seconds']['p50']:.2f} s, "
              f"p95 {summary['install_seconds']['p95']:.2f} s)")


if __name__ == "__main__":
    main()
