"""A local user cannot hold up or turn away a root run through the System V sets of its locks.

Each machine run has an IPC namespace of its own, so the other user's process and the root run
are started by one small driver inside the same run.
"""

import json

import pytest

KESTRUN_LOG = "/Users/alice/Library/Logs/Kestrun.log"

# Runs as root in the machine: a child turns into alice, makes the two-semaphore set under
# ftok(path, project) with the given mode and holds on to it (a fresh set's semaphores are 0, so
# its write lock reads as taken); meanwhile root's kestrun runs with the given arguments. Prints
# the outcome as JSON; a run that does not end within the time-out counts as hung.
DRIVER = r"""
import ctypes, json, os, signal, subprocess, sys
path, project, mode, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3], 8), int(sys.argv[4])
args = sys.argv[5:]
libc = ctypes.CDLL(None, use_errno=True)
key = libc.ftok(path.encode(), project)
IPC_CREAT, IPC_EXCL = 0o1000, 0o2000
ready, report = os.pipe()
holder = os.fork()
if holder == 0:
    os.close(ready)
    os.setgroups([20])
    os.setgid(20)
    os.setuid(uid)
    made = libc.semget(key, 2, IPC_CREAT | IPC_EXCL | mode)
    os.write(report, b"H" if made >= 0 else b"F")
    signal.pause()
    os._exit(0)
os.close(report)
held = os.read(ready, 1) == b"H"
outcome = {"held": held}
if held:
    try:
        done = subprocess.run(["/usr/local/bin/kestrun", *args], capture_output=True, timeout=30)
        outcome.update(code=done.returncode, stdout=done.stdout.decode())
    except subprocess.TimeoutExpired:
        outcome.update(code="hung")
os.kill(holder, signal.SIGKILL)
os.waitpid(holder, 0)
print(json.dumps(outcome))
"""


def run_beside_a_holder(machine, path, project, mode, *args):
    result = machine.run(["/usr/bin/python3", "-c", DRIVER, path, str(project), mode, "501", *args],
                         timeout=120)
    assert result.code == 0, result
    return json.loads(result.stdout)


@pytest.mark.parametrize("mode", ["0666", "0600"])
def test_log_set_held_by_another_user_does_not_hold_up_the_run(machine, mode):
    # The key is made from the log file, so it must exist: a first run makes it.
    normal = machine.kestrun("--help")
    assert normal.code == 0
    first = len(machine.kestrun_log().records)

    outcome = run_beside_a_holder(machine, KESTRUN_LOG, 11, mode, "--help")
    assert outcome["held"]
    assert outcome["code"] == 0, outcome
    assert outcome["stdout"] == normal.stdout
    # The second run wrote its lines as the first one did.
    records = machine.kestrun_log().records
    assert len(records) == 2 * first
    assert [r.message for r in records[first:first + 4]] == [
        r.message for r in records[:4]]
    assert records[-4].message == "Ending the Kestrun Return Code (0)"


@pytest.mark.parametrize("mode", ["0666", "0600"])
def test_instance_set_made_by_another_user_does_not_turn_the_run_away(make_machine, mode):
    normal_machine, machine = make_machine(), make_machine()
    normal = normal_machine.kestrun("--action=list")

    # The single-instance lock is keyed on /tmp with the update run's project number.
    outcome = run_beside_a_holder(machine, "/tmp", 4436983, mode, "--action=list")
    assert outcome["held"]
    assert (outcome["code"], outcome["stdout"]) == (normal.code, normal.stdout)
    log = [r.message for r in machine.kestrun_log().records]
    assert "Another instance of Kestrun is already running." not in log
    assert "Failed to acquire the Kestrun lock." not in log
    assert log == [r.message for r in normal_machine.kestrun_log().records]


# Runs as root in the machine: a child turns into the given user, makes System V sets until the
# system's table is full (ENOSPC) and exits, leaving them behind; then root's kestrun runs.
FILLER = r"""
import ctypes, json, os, subprocess, sys
uid, args = int(sys.argv[1]), sys.argv[2:]
libc = ctypes.CDLL(None, use_errno=True)
child = os.fork()
if child == 0:
    os.setgroups([20]); os.setgid(20); os.setuid(uid)
    made = 0
    while libc.semget(0, 1, 0o1000 | 0o600) >= 0:
        made += 1
    os._exit(0 if ctypes.get_errno() == 28 and made > 0 else 1)
_, status = os.waitpid(child, 0)
done = subprocess.run(["/usr/local/bin/kestrun", *args], capture_output=True, timeout=120)
print(json.dumps({"filled": status == 0, "code": done.returncode, "stdout": done.stdout.decode()}))
"""


def test_a_semaphore_table_filled_by_a_user_stops_no_run(make_machine):
    clean, machine = make_machine(), make_machine()
    normal = clean.kestrun("--action=list")
    result = machine.run(["/usr/bin/python3", "-c", FILLER, "501", "--action=list"], timeout=180)
    assert result.code == 0, result
    outcome = json.loads(result.stdout)
    assert outcome["filled"]
    assert (outcome["code"], outcome["stdout"]) == (normal.code, normal.stdout)
    # Kestrun.log holds the run's lines, with one warning that it was written without its lock.
    warning = ("No semaphore set could be had for this log file; it is written without its lock.")
    log = [r.message for r in machine.kestrun_log().records]
    assert log.count(warning) == 1
    assert [m for m in log if m != warning] == [r.message for r in clean.kestrun_log().records]


# Runs as root in the machine: starts root's kestrun, waits until a substitute holds it in its
# Quellix check, then looks at the set under ftok("/tmp", 0x43B3F7) the way an older Kestrun does
# (any set there, its semaphore 0 below the one holder it allows means taken), lets it go on and
# waits for its end. Prints the outcome as JSON.
OLDER = r"""
import ctypes, json, os, subprocess, sys, time
mark, release = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
run = subprocess.Popen(["/usr/local/bin/kestrun", "--action=list"], stdout=subprocess.DEVNULL)
deadline = time.time() + 60
while not os.path.exists(mark) and time.time() < deadline:
    time.sleep(0.01)
key = libc.ftok(b"/tmp", 4436983)
found = libc.semget(key, 0, 0)
value = libc.semctl(found, 0, 12) if found >= 0 else None  # GETVAL
open(release, "w").close()
print(json.dumps({"held": os.path.exists(mark), "set": found >= 0, "value": value,
                  "code": run.wait(timeout=60)}))
"""


def test_an_older_kestrun_started_during_a_run_sees_it_taken(make_machine):
    mark, release = "/private/tmp/check-reached", "/private/tmp/check-released"
    machine = make_machine("out_of_date_mac", faults={"hold": {"quellix_check": {
        "mark": mark, "until": release, "timeout_ms": 60000}}})
    result = machine.run(["/usr/bin/python3", "-c", OLDER, mark, release], timeout=120)
    assert result.code == 0, result
    assert json.loads(result.stdout) == {"held": True, "set": True, "value": 0, "code": 0}
