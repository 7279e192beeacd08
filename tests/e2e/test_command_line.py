"""The command line as an administrator meets it: help, the errors, and the root check."""

import pytest

VERSION = "Kestrun version is : 3.1.0.3\n"
STARTING = "Starting the Kestrun...\n\n"
USAGE = (
    "\n"
    "Commandline Usage :\n"
    "\n"
    "      Kestrun [--proxyUserName=<username> [--proxyPassword=<password> | "
    "--proxyPasswordFile=<file of root's alone, or - for standard input>]] "
    "[--channelIds=<',' separated channelIds>] [--productVersions=<',' separated productVersions>] "
    "[--action=<case-insensitive action verb from {list, download, install}, default is 'install'>] "
    "[{-h, -help, --help}]\n"
    "\n"
    "Kestrun must be launched with elevated privileges.\n"
    "\n"
)
BAD_PARAMETERS = "Missing or Incorrect parameters.\n" + USAGE + "Kestrun exiting with Return Code (1)\n"


@pytest.mark.parametrize(
    "args",
    [
        ["-h"],
        ["-?"],  # accepted although the usage does not list it
        ["-help"],
        ["--help"],
        ["--action=list", "-h", "--bogus"],  # help ends parsing before the bad option is seen
    ],
)
def test_help_prints_usage_and_returns_0(machine, args):
    result = machine.kestrun(*args)
    assert result == (0, VERSION, USAGE), args


@pytest.mark.parametrize(
    "args, message",
    [
        (["--act=list"], "Unrecognized option : --act\n"),  # no abbreviations, cut at "="
        (["--ACTION=list"], "Unrecognized option : --ACTION\n"),  # option names keep their case
        (["--bogus", "-h"], "Unrecognized option : --bogus\n"),  # an error before help wins
        (["--action", "list"], "Required argument is missing : --action\n"),
        (["--help=yes"], "Option does not accept argument : --help\n"),
        (["--action=lists"], "Invalid action parameter specified.\n"),
        (["install"], ""),  # a stray word: no message of its own
        (["--proxyPassword=secret"], "Proxy Password specified without Proxy UserName.\n"),
        (["--proxyPassword=secret", "--action=list"], "Proxy Password specified without Proxy UserName.\n"),
    ],
)
def test_bad_command_line_prints_usage_and_returns_1(machine, args, message):
    result = machine.kestrun(*args)
    assert result == (1, VERSION + STARTING, message + BAD_PARAMETERS), args


@pytest.mark.parametrize("args", [[], ["--action=LIST"], ["--action=download"], ["--action="]])
def test_console_user_without_root_is_refused(machine, args):
    result = machine.kestrun(*args, user="alice")
    assert result == (
        1,
        VERSION + STARTING + "\nKestrun not launched with Admin privileges.\n",
        "Kestrun exiting with Return Code (1)\n",
    ), args
