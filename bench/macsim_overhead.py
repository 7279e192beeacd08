#!/usr/bin/python3 -B
"""How much a simulated Mac adds to a command: `macsim run` against the same command run bare.

Builds one machine (scenario managed_mac) in a temporary folder under build/, then times, over
several rounds, the median of:
  bare        the command on the host (in a private mount namespace with a scratch /root, so
              that Kestrun's log of a run without a console user never lands in root's home)
  bwrap       bubblewrap with the same namespaces running true (the floor of any sandbox)
  api         Machine.run, what every end-to-end test pays
  cli         sim/macsim run, a whole new Python process included
for `true` and for `kestrun -h`, and prints macsim's own share (api/cli minus bare) beside the
target of well under a second per run. Run as root: bench/macsim_overhead.py [rounds]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from macsim_lib import Machine  # noqa: E402

KESTRUN = os.path.join(REPO, "build", "default", "kestrun")
BWRAP = ["bwrap", "--die-with-parent", "--unshare-ipc", "--unshare-pid", "--unshare-net",
         "--unshare-uts", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
         "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
         "--proc", "/proc", "--dev", "/dev", "--"]


# The host command, with an empty tmpfs over root's home for its run only.
BARE = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
        'mount -t tmpfs tmpfs /root && exec "$@"', "sh"]


def median_ms(action, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def quiet(argv):
    return lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    if not os.path.isfile(KESTRUN):
        sys.exit(f"{KESTRUN} is missing: build kestrun first")
    os.makedirs(os.path.join(REPO, "build"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-macsim-", dir=os.path.join(REPO, "build"))
    try:
        start = time.perf_counter()
        mac = Machine.build("managed_mac", os.path.join(work, "mac"), kestrun=KESTRUN)
        build_ms = (time.perf_counter() - start) * 1000
        cli = [os.path.join(REPO, "sim", "macsim"), "run", mac.folder, "--"]
        print(f"macsim build of managed_mac: {build_ms:.0f} ms")
        floor = median_ms(quiet(BWRAP + ["/usr/bin/true"]), rounds)
        print(f"bubblewrap alone (same namespaces, /usr/bin/true): {floor:.0f} ms")
        print(f"{'command':<12}{'bare':>8}{'api':>8}{'cli':>8}   macsim's own share: api, cli")
        shares = []
        for name, inside, outside in (
            ("true", ["true"], ["true"]),
            ("kestrun -h", ["kestrun", "-h"], [KESTRUN, "-h"]),
        ):
            bare = median_ms(quiet(BARE + outside), rounds)
            api = median_ms(lambda: mac.run(inside), rounds)
            whole = median_ms(quiet(cli + inside), rounds)
            print(f"{name:<12}{bare:>6.0f}ms{api:>6.0f}ms{whole:>6.0f}ms"
                  f"   {api - bare:.0f} ms, {whole - bare:.0f} ms")
            shares.append((name, whole - bare))
        for name, share in shares:
            print(f"{name}: macsim's own share of a whole `macsim run` beside the bare command"
                  f" {share:.0f} ms (target: under 1000 ms; medians of {rounds} rounds)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
