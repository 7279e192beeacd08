"""The macsim command line: build, run and shell."""

import argparse
import os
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
        # bubblewrap takes this process's place: its status and signals are the command's.
        os.execvpe(bwrap[0], bwrap, {"PATH": "/usr/bin:/bin"})
    except (MacsimError, OSError) as error:
        print(f"macsim: {error}", file=sys.stderr)
        return EXIT_MACSIM
