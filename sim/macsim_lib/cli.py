"""The macsim command line: build, run and shell."""

import argparse
import os
import signal
import subprocess
import sys

from .errors import EXIT_MACSIM, MacsimError
from .machine import Machine

USAGE = """macsim build SCENARIO DIR [--kestrun BINARY]   build a machine from a scenario in DIR
macsim run DIR [--user NAME] [--kestrun BINARY] -- CMD [ARG...]
                                                run CMD in the machine; exits with its status
macsim shell DIR [--user NAME]                  an interactive shell in the machine
SCENARIO is a name under sim/scenarios (without .json) or a path to a scenario file.
macsim's own failures end with status 125; run otherwise ends with the command's status."""


class Parser(argparse.ArgumentParser):
    """Command-line errors end with macsim's own status, not argparse's 2."""

    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"macsim: {message}", file=sys.stderr)
        sys.exit(EXIT_MACSIM)


def run_sandbox(bwrap):
    """Runs the bubblewrap command line and returns the command's status. bubblewrap reports the
    command's exit on a status descriptor: without that report, bubblewrap itself failed to set
    the machine up (its own status, 1, would read as the command's), which is macsim's failure."""
    status_read, status_write = os.pipe()
    bwrap = [bwrap[0], "--json-status-fd", str(status_write), *bwrap[1:]]
    child = subprocess.Popen(bwrap, env={"PATH": "/usr/bin:/bin"}, pass_fds=(status_write,))
    os.close(status_write)
    # A terminal's interrupt reaches the command itself; a signal sent to macsim is passed on.
    for sig in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_IGN)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: child.send_signal(number))
    with os.fdopen(status_read, "rb") as status:
        reports = status.read()
    code = child.wait()
    if code < 0:
        return 128 - code  # bubblewrap ended by a signal, passed on as a shell does
    if b'"exit-code"' not in reports:
        print("macsim: bubblewrap could not set up the machine (see its message above)",
              file=sys.stderr)
        return EXIT_MACSIM
    return code


def main(argv):
    parser = Parser(prog="macsim", usage=USAGE)
    sub = parser.add_subparsers(dest="verb", required=True, parser_class=Parser)
    b = sub.add_parser("build")
    b.add_argument("scenario")
    b.add_argument("dir")
    b.add_argument("--kestrun")
    for name in ("run", "shell"):
        p = sub.add_parser(name)
        p.add_argument("dir")
        p.add_argument("--user")
        p.add_argument("--kestrun")
    command = []
    if "--" in argv:
        at = argv.index("--")
        argv, command = argv[:at], argv[at + 1:]
    args = parser.parse_args(argv)
    try:
        if args.verb == "build":
            Machine.build(args.scenario, args.dir, kestrun=args.kestrun)
            return 0
        machine = Machine(args.dir)
        if args.verb == "shell":
            command = ["/bin/bash", "--norc", "-i"]
            env = {"PS1": "macsim:\\w\\$ ", "TERM": os.environ.get("TERM", "dumb")}
        else:
            env = None
            if not command:
                parser.error("run needs a command after --")
        bwrap = machine.command(command, user=args.user, env=env, kestrun=args.kestrun)
        return run_sandbox(bwrap)
    except (MacsimError, OSError) as error:
        print(f"macsim: {error}", file=sys.stderr)
        return EXIT_MACSIM
