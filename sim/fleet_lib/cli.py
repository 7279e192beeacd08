"""The fleet rehearsal's command line."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from macsim_lib.errors import EXIT_MACSIM, MacsimError

from . import rehearsal, site

DESCRIPTION = """Rehearses a rollout of Kestrun: N simulated Macs run it at once behind a real
Squid (an authenticating proxy, which sees their https downloads as tunnels) and, with --mirror, a
real nginx mirror of the maker's hosts with its own cache, in a network namespace of their own. Prints a table and exits 0 when every Mac ended as its
scenario and faults predict, 1 when one did not, 125 when the rehearsal could not be run."""


def share(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)%", text)
    if not m or float(m.group(1)) > 100:
        raise argparse.ArgumentTypeError(f"{text!r}: expected a share such as 20%")
    return float(m.group(1)) / 100


def fault(text):
    m = re.fullmatch(r"503:(\d+(?:\.\d+)?%)", text)
    if not m:
        raise argparse.ArgumentTypeError(f"{text!r}: expected 503:<share>, such as 503:10%")
    return share(m.group(1))


def scenario_list(text):
    names = text.split(",")
    unknown = [n for n in names if n not in rehearsal.MIX]
    if unknown:
        raise argparse.ArgumentTypeError(f"no scenario {unknown[0]!r} (the scenarios: "
                                         + ", ".join(rehearsal.MIX) + ")")
    return names


def parser():
    p = argparse.ArgumentParser(prog="sim/fleet", description=DESCRIPTION)
    p.add_argument("--macs", type=int, default=50, help="how many Macs (default 50)")
    p.add_argument("--mirror", action="store_true",
                   help="point the maker's hosts at the site mirror (signed Marlo configuration)")
    p.add_argument("--fault", type=fault, default=0.0, metavar="503:P%",
                   help="answer that share of the Macs' update media requests with 503 (at the "
                   "origin, or at the mirror after its cache)")
    p.add_argument("--slow-ms", type=int, default=0, metavar="N",
                   help="the origin waits N ms before every answer")
    p.add_argument("--wrong-password", type=share, nargs="?", const=0.2, default=0.0,
                   metavar="P%", help="that share of the Macs (default 20%%) runs with a wrong "
                   "proxy password")
    p.add_argument("--scenarios", type=scenario_list, default=None, metavar="A,B,...",
                   help="the mix handed out in turn (default: " + ",".join(rehearsal.MIX) + ")")
    p.add_argument("--prestage", action="store_true",
                   help="give each Mac a download run before its install run, which must then "
                   "fetch no update media again")
    p.add_argument("--seed", type=int, default=1, help="the seed of the faults (default 1)")
    p.add_argument("--jobs", type=int, default=None,
                   help="how many Macs run at one time (default: all)")
    p.add_argument("--kestrun", default=None, help="the kestrun binary (default: this "
                   "checkout's build/default/kestrun)")
    p.add_argument("--work", default=None, help="the folder that holds the rehearsal's "
                   "temporary folder (default: the system's temporary folder)")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    p.add_argument("--json", default=None, metavar="FILE", help="also write the result as JSON")
    return p


NAMESPACE_OF = "KESTRUN_FLEET_LEFT_NAMESPACE"  # the namespace the rehearsal was started in


def network_namespace():
    try:
        return os.readlink("/proc/self/ns/net")
    except OSError:
        return None


def in_own_network_namespace():
    """True once re-started by unshare: the namespace differs from the one it was started in."""
    left = os.environ.get(NAMESPACE_OF)
    return left is not None and network_namespace() not in (None, left)


def kill_children():
    """Kills and reaps this process's children (the Macs' sandboxes, which take their whole
    sandbox with them)."""
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if parent == me:
            try:
                os.kill(int(name), signal.SIGKILL)
                os.waitpid(int(name), 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def main(argv, script):
    args = parser().parse_args(argv)
    if args.prestage and args.fault:
        print("fleet: --prestage takes no --fault (the download run would meet the faults)",
              file=sys.stderr)
        return EXIT_MACSIM
    if args.macs < 1:
        print("fleet: --macs: at least one Mac", file=sys.stderr)
        return EXIT_MACSIM
    if os.geteuid() != 0:
        print("fleet: the rehearsal runs as root (it builds machines and starts squid)",
              file=sys.stderr)
        return EXIT_MACSIM
    if not in_own_network_namespace():
        # The whole site lives in a network namespace of its own: its fixed ports clash with
        # nothing, and whatever is left at its end goes with it.
        if not shutil.which("unshare"):
            print("fleet: unshare (util-linux) is missing", file=sys.stderr)
            return EXIT_MACSIM
        if os.environ.get(NAMESPACE_OF) is not None:
            print("fleet: no network namespace of its own could be made", file=sys.stderr)
            return EXIT_MACSIM
        env = dict(os.environ, **{NAMESPACE_OF: network_namespace() or ""})
        # The rehearsal is told with SIGTERM when this process ends, however it ends (it then
        # stops Squid and nginx and removes its folders); a signal sent here is passed on.
        child = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", "--", "unshare", "--net", "--",
             sys.executable, "-B", script, *argv], env=env)
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a terminal's interrupt reaches it as well
        for number in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, lambda number, _frame: child.send_signal(number))
        return child.wait()
    kestrun = os.path.abspath(args.kestrun) if args.kestrun else None
    folder = tempfile.mkdtemp(prefix="kestrun-fleet-", dir=args.work)
    # Squid's and nginx's files lie where their unprivileged workers can reach them whatever the
    # folder given for the machines: in a folder of their own in the system's temporary folder.
    # Its name starts with the machines' folder's, so that both are found together.
    site_folder = tempfile.mkdtemp(prefix=os.path.basename(folder) + "-site-")
    os.chmod(site_folder, 0o711)
    def abandon(number, _frame):
        # Stopped from outside: Squid, nginx and the Macs' sandboxes end now, then the folders go
        # (again while a dying sandbox still writes into its machine).
        site.kill_all()
        kill_children()
        for _ in range(20) if not args.keep else ():
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(site_folder, ignore_errors=True)
            if not os.path.exists(folder) and not os.path.exists(site_folder):
                break
            time.sleep(0.25)
        print(f"fleet: stopped by signal {number}", file=sys.stderr)
        os._exit(128 + number)

    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, abandon)
    try:
        site.loopback_up()
        r = rehearsal.Rehearsal(folder, site_folder, args.macs, args.mirror, args.fault, args.slow_ms,
                                args.wrong_password, kestrun, seed=args.seed, jobs=args.jobs, kinds=args.scenarios,
                                prestage=args.prestage,
                                out=lambda line: print(line, flush=True))
        summary = r.run()
    except MacsimError as error:
        print(f"fleet: {error}", file=sys.stderr)
        return EXIT_MACSIM
    finally:
        if args.keep:
            print(f"fleet: the rehearsal's files are kept in {folder} and {site_folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(site_folder, ignore_errors=True)
    for line in rehearsal.table(summary):
        print(line)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(dict(summary, folders=[folder, site_folder]), f, indent=1)
    return 0 if summary["ok"] else 1
