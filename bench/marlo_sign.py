#!/usr/bin/python3 -B
"""marlo-sign sign on 16 MiB configurations of three shapes (one comment, one text node, 200,000
elements), each timed beside the floor of reading the same file once; signing must stay under
1 s whatever the content (its well-formedness check grows with the file's size alone)."""

import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "build", "default", "tools", "marlo-sign")
SIZE = 16 << 20


def shapes():
    yield "one comment", "<R7Config><!--" + "a" * (SIZE - 40) + "--></R7Config>"
    yield "one text node", "<R7Config>" + "a" * (SIZE - 30) + "</R7Config>"
    pad = "<e/>" * 200000
    yield "200,000 elements", "<R7Config>" + pad + "<!--" + "b" * (SIZE - len(pad) - 40) + "--></R7Config>"


def main():
    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "private.der")
        subprocess.run([TOOL, "keygen", key, os.path.join(work, "public.der")], check=True,
                       capture_output=True)
        for name, text in shapes():
            path = os.path.join(work, "MarloConfig.xml")
            with open(path, "w") as f:
                f.write(text)
            start = time.perf_counter()
            with open(path, "rb") as f:
                f.read()
            floor = time.perf_counter() - start
            start = time.perf_counter()
            done = subprocess.run([TOOL, "sign", "--key", key, path], capture_output=True)
            wall = time.perf_counter() - start
            if done.returncode != 0:
                print(f"   {name}: marlo-sign failed: {done.stderr.decode().strip()}")
                continue
            print(f"   {name}, {os.path.getsize(path) / 1048576:.0f} MiB: "
                  f"{wall * 1000:.0f} ms (target: under 1000 ms); reading it once: "
                  f"{floor * 1000:.1f} ms")


if __name__ == "__main__":
    main()
