#!/usr/bin/python3 -B
"""What 100,000 folders a user planted at the names of a run's leftover mounts cost a list run.

A run's own folders lie in root's temporary folder, which no user can write to; the folders are
planted in the one every user can, where earlier versions made their mounts.

Builds one simulated Mac (scenario out_of_date_mac) under build/, times `kestrun --action=list`
inside it (the median of several runs, measured inside the sandbox, so that starting the sandbox
is not counted), then plants 100,000 `kestrun-mount-<UUID>` folders of uid 501 in
/private/var/tmp and times the same runs again. Both are measured in this one run; the planted
one must stay within 1.1 times the clean one. Run as root: bench/leftovers.py [runs] [folders]
"""

import os
import shutil
import sys
import tempfile
import uuid

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from macsim_lib import Machine  # noqa: E402

# Times each run in nanoseconds inside the machine and prints the median in milliseconds.
TIMER = r"""#!/bin/sh
i=0
: >/private/var/root/times
while [ $i -lt "$1" ]; do
  start=$(date +%s%N)
  kestrun --action=list >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >>/private/var/root/times
  i=$((i + 1))
done
sort -n /private/var/root/times | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] / 1000 }'
"""


def median_ms(mac, runs):
    done = mac.run(["sh", "/private/var/root/timer.sh", str(runs)], timeout=1800)
    return float(done.stdout.strip())


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    folders = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    with tempfile.TemporaryDirectory(prefix="leftovers-", dir=os.path.join(REPO, "build")) as work:
        mac = Machine.build("out_of_date_mac", os.path.join(work, "mac"))
        timer = mac.host_path("/private/var/root/timer.sh")
        with open(timer, "w") as f:
            f.write(TIMER)
        os.chmod(timer, 0o700)
        median_ms(mac, 1)  # warm the caches
        clean = median_ms(mac, runs)
        tmp = mac.host_path("/private/var/tmp")
        for _ in range(folders):
            path = os.path.join(tmp, "kestrun-mount-" + str(uuid.uuid4()).upper())
            os.mkdir(path, 0o755)
            os.chown(path, 501, 20)
        planted = median_ms(mac, runs)
        print(f"clean list: {clean:.1f} ms (median of {runs})")
        print(f"with {folders} planted folders: {planted:.1f} ms")
        print(f"planted/clean: {planted / clean:.2f} x (target: at most 1.1)")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
