"""A run killed at any moment leaves the Mac sound, and the next run finishes the job.

On a Mac out of date on every path, a full install run is stopped with SIGKILL in each phase
where it changes the machine; a substitute holds the run in that phase (its hold point, see
simcommon::HoldAt) so that the kill lands there every time. Either Kestrun alone is killed, or
its whole process group. Then, in the same sandbox (so that what the kill left is still there,
mounts included), a normal run and a list run follow. The next run must start, end with 0, put
the administrator's preference file back byte for byte, leave no mount, temporary folder or pipe
of the killed run, deploy no half-downloaded media, and the list after it must find the machine
up to date."""

import copy
import json
import os
import plistlib
import re

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(REPO, "sim", "scenarios", "out_of_date_mac.json"), encoding="utf-8") as f:
    BASE = json.load(f)

PREFS = "/Library/Application Support/Corvane/CVAMUpdaterInventory/1.0/CorvaneUpdaterAdminPrefs.dat"
SKYLOOM = "/Applications/Utilities/Corvane Skyloom/SKL/Skyloom.app/Contents/Info.plist"
PELLUM = "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app/Contents/Info.plist"
QUELLIX = ("/Library/Application Support/Corvane/Corvane Desktop Common/DIRAdu/"
           "Quellix.framework/Quellix")
MARK = "/private/tmp/phase-reached"
RELEASE = "/private/tmp/phase-released"
UP_TO_DATE = "No new applicable Updates. Seems like all products are up-to-date."

# phase -> (the hold point, what the machine needs for it)
PHASES = {
    "quellix check": ("quellix_check", {}),
    "channel download": ("quellix_download", {}),
    "tarn media download": ("tarnpim_download", {}),
    "tarnpim deployment": ("tarnpim_deploy", {}),
    "tarnsetup deployment": ("tarnsetup_deploy", {"tarnpim_version": "5.9.0"}),
    "self-update installer": ("self_update_installer", {"self_update": True}),
    "preference lifted": ("quellix_initialize", {}),
    "harbo agent wait": ("harbo_agent", {}),
}

# Runs as root in the machine: kills the held run, lets whatever it left running go on, waits
# until nothing of it is left, then runs kestrun twice more. Prints one JSON object.
DRIVER = r"""
import json, os, signal, subprocess, sys, time
mark, release, group = sys.argv[1], sys.argv[2], sys.argv[3] == "group"
killed = subprocess.Popen(["/usr/local/bin/kestrun"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, start_new_session=True)
deadline = time.time() + 120
while not os.path.exists(mark) and killed.poll() is None and time.time() < deadline:
    time.sleep(0.01)
reached = os.path.exists(mark)
if group:
    os.killpg(killed.pid, signal.SIGKILL)
else:
    os.kill(killed.pid, signal.SIGKILL)
code = killed.wait()
left = {"fifos": [], "mounts": []}
for name in os.listdir("/private/tmp"):
    if os.path.exists("/private/tmp/" + name) and __import__("stat").S_ISFIFO(os.lstat("/private/tmp/" + name).st_mode):
        left["fifos"].append(name)
with open("/proc/self/mountinfo") as f:
    left["mounts"] = [l.split()[4] for l in f if "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T/" in l.split()[4]]
left["var_tmp"] = sorted(os.listdir("/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T"))
open(release, "w").close()
# Whatever the killed run started and left behind finishes or goes.
def others():
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) in (1, os.getpid()):
            continue
        try:
            exe = os.readlink(f"/proc/{p}/exe")
        except OSError:
            continue
        if "python" not in exe:
            found.append(exe)
    return found
deadline = time.time() + 60
while others() and time.time() < deadline:
    time.sleep(0.05)
runs = []
for args in ([], ["--action=list"]):
    done = subprocess.run(["/usr/local/bin/kestrun", *args], capture_output=True)
    runs.append({"code": done.returncode, "stdout": done.stdout.decode()})
print(json.dumps({"reached": reached, "killed": code, "left": left, "runs": runs,
                  "var_tmp": sorted(os.listdir("/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T")),
                  "fifos": [n for n in os.listdir("/private/tmp")
                            if __import__("stat").S_ISFIFO(os.lstat("/private/tmp/" + n).st_mode)],
                  "mounts": [l.split()[4] for l in open("/proc/self/mountinfo")
                             if "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T/" in l.split()[4]]}))
"""


def machine_for(make_machine, phase):
    point, needs = PHASES[phase]
    s = copy.deepcopy(BASE)
    s["faults"] = {"hold": {point: {"mark": MARK, "until": RELEASE, "timeout_ms": 120000}}}
    if "tarnpim_version" in needs:
        s["substitutes"]["tarnpim"]["version"] = needs["tarnpim_version"]
    if needs.get("self_update"):
        s["substitutes"]["quellix"]["self_update"] = {"version": "5.1.0.0"}
        s["substitutes"]["hdiutil"] = {}
    return make_machine(s)


def version(machine, info_plist):
    with open(machine.host_path(info_plist), "rb") as f:
        return plistlib.load(f)["CFBundleShortVersionString"]


@pytest.mark.parametrize("kill", ["kestrun", "group"])
@pytest.mark.parametrize("phase", list(PHASES))
def test_a_run_killed_in_any_phase_is_finished_by_the_next(make_machine, phase, kill):
    machine = machine_for(make_machine, phase)
    prefs = machine.read(PREFS, binary=True)
    result = machine.run(["/usr/bin/python3", "-c", DRIVER, MARK, RELEASE, kill], timeout=400)
    assert result.code == 0, result
    out = json.loads(result.stdout)
    assert out["reached"] and out["killed"] == -9, out
    after, listed = out["runs"]
    # The next run started (the lock was free) and finished the job; the list finds nothing.
    assert after["code"] == 0, (out["left"], after["stdout"])
    assert listed["code"] == 0 and UP_TO_DATE in listed["stdout"], listed["stdout"]
    assert "No new updates are available for Pellum/Lectra" in listed["stdout"]
    # The administrator's file is as it was; nothing of the killed run is left.
    assert machine.read(PREFS, binary=True) == prefs
    assert os.listdir(os.path.dirname(machine.host_path(PREFS))) == ["CorvaneUpdaterAdminPrefs.dat"]
    assert out["mounts"] == [] and out["fifos"] == [] and out["var_tmp"] == [], out
    # The inventory and the installed bundles agree, at the new versions.
    with machine.tarnpim() as db:
        versions = dict(db.execute("select SAPCode, ProductVersion from product_installation_info"))
    assert versions == {"ORBT": "25.2.0", "CSHR": "4.3.0"}
    assert version(machine, SKYLOOM) == "6.3.0"
    assert version(machine, PELLUM) == "24.002.20736"
    # No deployment was handed damaged media.
    assert not [c for c in machine.calls() if c.get("entry") == "deploy"
                and "incomplete or damaged" in c.get("details", "")]
    # What the next run mended, it said in one WARN line each: the killed run's temporary folder
    # always, and what the phase leaves besides.
    warnings = [r.message for r in machine.kestrun_log().records if r.level == "WARN"]
    mended = sorted(re.sub(r" \(.*", "", w) for w in warnings if "earlier run" in w)
    expected = ["Removed the temporary folder"]
    expected += {"tarnsetup deployment": ["Removed the TarnSetup pipe"] * 2,
                 "self-update installer": ["Detached the disk image that an earlier run left "
                                           "attached at"],
                 "preference lifted": ["Restored the Quellix preference file from its backup"],
                 }.get(phase, [])
    assert mended == sorted(expected), warnings


# Kills the run's whole process group while the self-update installer (in a group of its own)
# runs, starts a run at once, then lets the installer finish and starts another.
WHILE_INSTALLER_RUNS = r"""
import json, os, signal, subprocess, sys, time
mark, release = sys.argv[1], sys.argv[2]
killed = subprocess.Popen(["/usr/local/bin/kestrun"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, start_new_session=True)
while not os.path.exists(mark) and killed.poll() is None:
    time.sleep(0.01)
os.killpg(killed.pid, signal.SIGKILL)
killed.wait()
during = subprocess.run(["/usr/local/bin/kestrun", "--action=list"], capture_output=True)
left = sorted(os.listdir("/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T"))
open(release, "w").close()
deadline = time.time() + 60
def installer_runs():
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and os.readlink(f"/proc/{p}/exe").endswith("/Install"):
                return True
        except OSError:
            pass
    return False
while time.time() < deadline and installer_runs():
    time.sleep(0.05)
after = subprocess.run(["/usr/local/bin/kestrun"], capture_output=True)
print(json.dumps({"during": [during.returncode, during.stderr.decode()], "left": left,

                  "after": [after.returncode, after.stdout.decode()]}))
"""


def test_a_running_installer_keeps_the_next_run_away_until_it_ends(make_machine):
    machine = machine_for(make_machine, "self-update installer")
    result = machine.run(["/usr/bin/python3", "-c", WHILE_INSTALLER_RUNS, MARK, RELEASE],
                         timeout=400)
    assert result.code == 0, result
    out = json.loads(result.stdout)
    # The installer holds the instance lock it inherited: the run started during it is turned
    # away and removes nothing of its folders.
    assert out["during"][0] == 1, out
    assert "Another instance of Kestrun is already running." in out["during"][1], out
    assert any(name.startswith("kestrun.") for name in out["left"]), out
    # Once it has ended, the next run cleans up and finishes the job.
    assert out["after"][0] == 0, out
