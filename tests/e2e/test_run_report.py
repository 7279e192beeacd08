"""The run report an MDM reads back (/Library/Application Support/Corvane/Kestrun/LastRun.plist),
read here with Python's plistlib, which shares nothing with the writer, and compared with what
standard output and the code say of the same run."""

import copy
import datetime
import json
import os
import plistlib
import signal
import subprocess
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(REPO, "sim", "scenarios", "out_of_date_mac.json"), encoding="utf-8") as f:
    BASE = json.load(f)

REPORT = "/Library/Application Support/Corvane/Kestrun/LastRun.plist"
PELLUM_APP = "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app"
CHANNEL = "CorvaneSkyloom-6.0/6.3.0"
LUMEN = "CorvaneLumen-3.0/3.2.0"
ORBT = "ORBT/25.2.0.140/macuniversal"
CSHR = "CSHR/4.3.0.2/osx10-64"
PELLUM = "CorvanePellumVX-24.0/24.002.20736"
SELF_UPDATE = "CorvaneApplicationManager-1.0/5.1.0.0"
HELD = "/private/tmp/held"
RELEASED = "/private/tmp/released"


def scenario(**changes):
    s = copy.deepcopy(BASE)
    s.update(changes)
    return s


def morning():
    """Two channels out of date, one of whose downloads the service answers with 503; Orbit and
    its shared component out of date; Pellum out of date while Pellum Pro is open."""
    s = scenario(running=[{"path": PELLUM_APP}])
    s["pdf_apps"][0]["binary"] = "runnable"
    quellix = s["substitutes"]["quellix"]
    quellix["channels"]["CorvaneLumen-3.0"] = {"version": "3.1.0"}
    quellix["updates"].append({"channel": "CorvaneLumen-3.0", "version": "3.2.0"})
    s["faults"] = {"service": {"/quellix/media/CorvaneLumen-3.0_3.2.0/update.pkg": {"status": 503}}}
    return s


def report(machine):
    with open(machine.host_path(REPORT), "rb") as f:
        return plistlib.load(f)


def items(r):
    return {i["Name"]: i for i in r["Items"]}


def test_the_morning_machine_report_says_what_stdout_says(make_machine):
    machine = make_machine(morning())
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    result = machine.kestrun("--proxyUserName=site", "--proxyPassword=S3cret-pw")
    r = report(machine)
    assert result.code == 2 and r["ReturnCode"] == 2
    assert r["Action"] == "install" and r["ProxyCredentialsGiven"] is True
    assert (r["ChannelIds"], r["ProductVersions"]) == ("", "")
    assert r["ConsoleUser"] == "alice"
    assert r["LogPath"] == "/Users/alice/Library/Logs/Kestrun.log"
    assert r["KestrunVersion"] == "3.1.0.3" and r["Marlo"] == "applied"
    assert before <= r["StartTime"] <= r["EndTime"]
    got = {name: (i["Path"], i["Product"], i.get("InstalledVersion"), i["AvailableVersion"],
                  i["Result"], i.get("Code")) for name, i in items(r).items()}
    assert got == {
        CHANNEL: ("Quellix", "CorvaneSkyloom-6.0", "6.2.0", "6.3.0", "installed", None),
        LUMEN: ("Quellix", "CorvaneLumen-3.0", "3.1.0", "3.2.0", "download-failed", 99),
        ORBT: ("Tarn", "ORBT", "25.1.0", "25.2.0", "installed", None),
        CSHR: ("Tarn", "CSHR", "4.2.0", "4.3.0", "installed", None),
        PELLUM: ("PellumLectra", "com.corvane.pellum.vx", "24.001.20604", "24.002.20736",
                 "deferred-app-running", None),
    }
    assert r["PendingCount"] == 2
    # Item by item, what standard output said of the same update.
    out = result.stdout
    for name, i in items(r).items():
        said = {"installed": f"*** Successfully installed ({name}) ...",
                "download-failed": f"*** Failed to download ({name}) ...",
                "deferred-app-running": "Skipping installation of updates for (com.corvane.pellum.vx)"}
        assert said[i["Result"]] in out, (name, i["Result"])
        assert f"\t\t({name})\n" in out
    log = machine.kestrun_log().records
    assert r["Warnings"] == sum(1 for x in log if x.level == "WARN")
    assert r["Errors"] == sum(1 for x in log if x.level == "ERROR")
    # Root's, for everyone to read, and without the password.
    info = os.stat(machine.host_path(REPORT))
    assert (info.st_uid, oct(info.st_mode & 0o7777)) == (0, "0o644")
    assert b"S3cret-pw" not in machine.read(REPORT, binary=True)
    assert b"site" not in machine.read(REPORT, binary=True)


def hold(phase):
    return {"hold": {phase: {"mark": HELD, "until": RELEASED, "timeout_ms": 60000}}}


@pytest.mark.parametrize("kind", ["all installed", "list pending", "self-update"])
def test_each_kind_of_run_ends_with_its_report(make_machine, kind):
    if kind == "self-update":
        s = scenario()
        s["substitutes"]["quellix"]["self_update"] = {"version": "5.1.0.0"}
        s["substitutes"]["hdiutil"] = {}
        machine = make_machine(s)
        result = machine.kestrun()
    else:
        machine = make_machine(scenario())
        result = machine.kestrun("--action=list" if kind == "list pending" else "--action=install")
    r = report(machine)
    assert result.code == 0 and r["ReturnCode"] == 0
    results = {name: i["Result"] for name, i in items(r).items()}
    if kind == "list pending":
        assert r["Action"] == "list"
        assert results == {n: "available" for n in (CHANNEL, ORBT, CSHR, PELLUM)}
        assert r["PendingCount"] == 4
    else:
        expected = {n: "installed" for n in (CHANNEL, ORBT, CSHR, PELLUM)}
        if kind == "self-update":
            expected[SELF_UPDATE] = "installed"
            assert items(r)[SELF_UPDATE]["InstalledVersion"] == "5.0.0.0"
        assert results == expected
        assert r["PendingCount"] == 0
        again = machine.kestrun("--action=list")
        assert (again.code, report(machine)["Items"], report(machine)["PendingCount"]) == (0, [], 0)


def test_a_run_says_it_is_running_and_a_second_or_killed_run_leaves_that_standing(make_machine):
    machine = make_machine(scenario(faults=hold("quellix_install"), pdf_apps=[]))
    assert machine.kestrun("--action=list").code == 0
    # Inside one sandbox: an install run is held in its channel install, a second run is turned
    # away by the lock (and writes nothing), then the held run is killed.
    script = (
        f"kestrun >/dev/null 2>&1 & first=$!; echo \"pid=$first\"; "
        f"while [ ! -e {HELD} ]; do sleep 0.01; done; "
        f"cp '{REPORT}' /private/tmp/during.plist; "
        f"kestrun --action=list >/dev/null 2>/private/tmp/second.err; echo \"second=$?\"; "
        f"cmp -s '{REPORT}' /private/tmp/during.plist && echo unchanged; "
        f"kill -9 $first; wait $first; echo \"first=$?\"; "
        f"cmp -s '{REPORT}' /private/tmp/during.plist && echo whole")
    result = machine.run(["sh", "-c", script], timeout=120)
    lines = result.stdout.split()
    assert lines[1:] == ["second=1", "unchanged", "first=137", "whole"], result
    pid = int(lines[0].split("=")[1])
    assert "Another instance of Kestrun is already running." in machine.read(
        "/private/tmp/second.err")
    # The killed run's own report: running, with its process id, and nothing it did not finish.
    r = report(machine)
    assert (r["State"], r["Action"], r["ProcessID"]) == ("running", "install", pid)
    for key in ("Outcome", "EndTime", "Paths", "CheckComplete"):
        assert key not in r, key
    # Nothing half written is left beside it; the next run replaces it with a finished one.
    assert sorted(os.listdir(os.path.dirname(machine.host_path(REPORT)))) == [
        "Downloads", "Kestrun.lock", "LastRun.plist"]
    machine.scenario["faults"] = {}
    with open(machine.host_path("/private/var/macsim/faults.json"), "w") as f:
        f.write("{}\n")
    assert machine.kestrun("--action=list").code == 0
    assert report(machine)["State"] == "finished"


@pytest.mark.parametrize("planted", ["file link", "folder link"])
def test_a_link_planted_by_a_user_at_the_report_is_not_followed(make_machine, planted):
    kestrun_folder = "/Library/Application Support/Corvane/Kestrun"
    victim = "/Users/alice/victim.txt"
    files = BASE["files"] + [{"path": victim, "text": "hers\n", "owner": "alice"}]
    if planted == "file link":
        files.append({"path": REPORT, "symlink": victim, "owner": "alice"})
    else:
        files.append({"path": kestrun_folder, "symlink": "/Users/alice", "owner": "alice"})
    machine = make_machine(scenario(files=files, pdf_apps=[]))
    result = machine.kestrun("--action=list")
    assert result.code == (0 if planted == "file link" else 1)
    assert machine.read(victim) == "hers\n"
    assert not machine.exists("/Users/alice/LastRun.plist")
    if planted == "file link":
        # The link is replaced by root's report.
        assert not os.path.islink(machine.host_path(REPORT))
        assert report(machine)["ReturnCode"] == 0
    else:
        # Kestrun's own folder is not root's: its lock is refused too, and the run stops there.
        assert os.path.islink(machine.host_path(kestrun_folder))
        errors = [r.message for r in machine.kestrun_log().records if r.level == "ERROR"]
        assert errors == [
            f"Not using the lock file {kestrun_folder}/Kestrun.lock: {kestrun_folder} (owner 501,"
            " group 20, mode 0777): a link not owned by root", "Failed to acquire the Kestrun lock."]
