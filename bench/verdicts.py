#!/usr/bin/python3 -B
"""Copies a benchmark's output and says, after every figure that has a target, whether it met it.

    program | bench/verdicts.py NAME MISSES_FILE [--color]

A benchmark states a target right after the figure it bounds, in one of these forms:
    ratio 1.85 (target: at most 2)            the figure must not be above the bound (a unit such
                                              as ms, s, MB or x may stand between the two)
    ratio 0.61 (target: at least 0.5)         the figure must not be below the bound
    12.3 ms (target: under 50 ms)             the figure must be below the bound
    difference 0.42 ms (target: within 1 ms   the figure must not be above the bound
Each such line is followed by "  -> met" or "  -> TARGET MISSED"; every miss is also appended to
MISSES_FILE as "NAME: the line". Lines are indented by three spaces. With --color (bench/run
passes it only when its output is a terminal), a miss is shown in bold red; without it the output
is plain text: the colour codes that benchmark reporters write are removed.
"""

import re
import sys

ESCAPES = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
FORMS = [
    (re.compile(r"(-?[0-9.]+)\s*(?:x|ms|s|MB|MiB|KB|%)?\s*\(target: at most ([0-9.]+)"), lambda v, b: v <= b),
    (re.compile(r"(-?[0-9.]+)\s*(?:x|ms|s|MB|MiB|KB|%)?\s*\(target: at least ([0-9.]+)"), lambda v, b: v >= b),
    (re.compile(r"(-?[0-9.]+)\s*ms\s*\(target: under ([0-9.]+) ms"), lambda v, b: v < b),
    (re.compile(r"(-?[0-9.]+)\s*ms\s*\(target: within ([0-9.]+) ms"), lambda v, b: v <= b),
]


def verdicts(line):
    """True or False for every target stated in `line`, in order."""
    found = []
    for pattern, met in FORMS:
        for match in pattern.finditer(line):
            found.append((match.start(), met(float(match.group(1)), float(match.group(2)))))
    return [ok for _, ok in sorted(found)]


def main():
    name, misses_path = sys.argv[1], sys.argv[2]
    color = "--color" in sys.argv[3:]
    missed = "\033[1;31mTARGET MISSED\033[0m" if color else "TARGET MISSED"
    with open(misses_path, "a", encoding="utf-8") as misses:
        for line in sys.stdin:
            line = line.rstrip("\n")
            if not color:
                line = ESCAPES.sub("", line)
            results = verdicts(line)
            if not results:
                print("   " + line, flush=True)
                continue
            ok = all(results)
            print("   " + line + "  -> " + ("met" if ok else missed), flush=True)
            if not ok:
                misses.write(f"{name}: {line.strip()}\n")


if __name__ == "__main__":
    main()
