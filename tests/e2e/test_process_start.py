"""Kestrun starts the same whatever state the program that launched it left the process in.

MDM runners may start their scripts with SIGCHLD ignored (every wait for a child then fails) or
with standard descriptors closed (the log file would then take descriptor 1 and receive what is
printed). Each case is compared with a normal start on the same kind of machine.
"""

import json

import pytest

# Runs kestrun with the given arguments as root, after `how` has been applied to the child just
# before it starts, and prints its exit code and output as JSON.
DRIVER = r"""
import json, os, signal, subprocess, sys
how, args = sys.argv[1], sys.argv[2:]
def prepare():
    if how == "sigchld-ignored":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    elif how == "descriptors-closed":
        os.closerange(0, 3)
done = subprocess.run(["/usr/local/bin/kestrun", *args], capture_output=True, timeout=60,
                      preexec_fn=prepare)
print(json.dumps({"code": done.returncode, "stdout": done.stdout.decode(),
                  "stderr": done.stderr.decode()}))
"""


def start(machine, how, *args):
    result = machine.run(["/usr/bin/python3", "-c", DRIVER, how, *args], timeout=120)
    assert result.code == 0, result
    return json.loads(result.stdout)


def log_lines(machine):
    """The log's records without what differs from run to run (time, thread)."""
    return [(r.level, *r[2:8], r.euid, r.message) for r in machine.kestrun_log().records]


@pytest.mark.parametrize("how", ["sigchld-ignored", "descriptors-closed"])
def test_list_run_starts_as_a_normal_start(make_machine, how):
    normal_machine, machine = make_machine(), make_machine()
    normal = start(normal_machine, "normal", "--action=list")
    odd = start(machine, how, "--action=list")

    assert odd["code"] == normal["code"]
    if how == "sigchld-ignored":
        assert (odd["stdout"], odd["stderr"]) == (normal["stdout"], normal["stderr"])
    else:
        assert (odd["stdout"], odd["stderr"]) == ("", "")  # nowhere to print: nothing printed
    assert log_lines(machine) == log_lines(normal_machine)
    # Nothing printed landed in the log.
    text = machine.read(machine.kestrun_log_path())
    for printed in normal["stdout"].splitlines() + normal["stderr"].splitlines():
        # Lines the run both prints and logs on purpose are no sign of a mixed-up descriptor.
        if printed and printed not in ("Kestrun version is : 3.1.0.3", "No new applicable Updates."
                                       " Seems like all products are up-to-date."):
            assert printed not in text, printed
