"""What the administrator reads on each kind of Mac: the exit status and LastRun.plist, for every
way a run can end. Each row is a simulated Mac and a run; the report is read twice, by Python's
plistlib and by libplist's plistutil (converted to a binary list and read back), which share no
code with each other and only the second with Kestrun's writer."""

import copy
import datetime
import json
import os
import plistlib
import subprocess
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(REPO, "sim", "scenarios", "out_of_date_mac.json"), encoding="utf-8") as f:
    BASE = json.load(f)

REPORT = "/Library/Application Support/Corvane/Kestrun/LastRun.plist"
KESTRUN_FOLDER = os.path.dirname(REPORT)
TARNPIM_DB = "/Library/Application Support/Corvane/tovs/tarnpim.db"
PELLUM_APP = "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app"
VERSION_FILE = "/private/tmp/com.corvane.pellum.vx.upd.version.txt"
CHANNEL_MEDIA = "/quellix/media/CorvaneSkyloom-6.0_6.3.0/update.pkg"
HELD = "/private/tmp/held"
PROXY = {"user": "pxuser", "password": "Pa55-w0rd!x"}
ROOT_TEMPORARY = "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T"
PLANTER = """
import os, time
while True:
    try:
        os.mkdir(%r)
    except OSError:
        pass
    time.sleep(0.005)
"""
LOCKER = """
import sqlite3, time
db = sqlite3.connect(%r, isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
open("/private/tmp/locked", "w").close()
time.sleep(600)
"""


def scenario(**changes):
    s = copy.deepcopy(BASE)
    for key, value in changes.items():
        if key in ("substitutes", "faults") and isinstance(value, dict):
            s.setdefault(key, {}).update(value)
        else:
            s[key] = value
    return s


def pellum_only():
    s = scenario(tarnpim=False, tarn_products=[])
    for name in ("quellix", "ostle", "tarnpim", "tarnsetup"):
        del s["substitutes"][name]
    return s


def test_a_failed_tarn_download_reports_the_jobs_own_status(make_machine):
    # The job ends with status 55; the cancel that follows has a status of its own (9), which
    # must not stand for the job's failure.
    machine = make_machine(scenario(faults={"tarnpim": {"download": {"end": 55}}}))
    assert machine.kestrun("--action=download").code == 2
    codes = {i["Name"]: i.get("Code") for i in read_report(machine)["Items"]
             if i["Result"] == "download-failed"}
    assert codes == {"CSHR/4.3.0.2/osx10-64": 55, "ORBT/25.2.0.140/macuniversal": 55}
    assert any("(55)" in m for m in machine.kestrun_log().messages("ERROR"))


def test_only_kestruns_own_half_written_reports_are_cleaned_away(make_machine):
    stale = KESTRUN_FOLDER + "/.LastRun.plist.4242.0"
    notes = KESTRUN_FOLDER + "/LastRun.plist.notes"
    machine = make_machine(scenario(files=BASE["files"] + [
        {"path": stale, "text": "<plist>cut off"}, {"path": notes, "text": "the admin's\n"}]))
    assert machine.kestrun("--action=list").code == 0
    assert not machine.exists(stale)
    assert machine.read(notes) == "the admin's\n"
    assert sorted(os.listdir(machine.host_path(KESTRUN_FOLDER))) == [
        "Kestrun.lock", "LastRun.plist", "LastRun.plist.notes"]


def read_report(machine):
    """The report by plistlib, checked against what libplist's own parser reads from it."""
    path = machine.host_path(REPORT)
    with open(path, "rb") as f:
        report = plistlib.load(f)
    binary = subprocess.run(["plistutil", "-i", path, "-o", "-", "-f", "bin"],
                            capture_output=True, check=True).stdout
    assert plistlib.loads(binary) == report
    return report


def chattr(machine, flag, path):
    """Makes a folder immutable (read-only even for root) or mutable again, on the host."""
    done = subprocess.run(["chattr", flag, machine.host_path(path)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"this file system has no immutable flag: {done.stderr.strip()}")


# Each row: a Mac and its run (a function of make_machine giving the machine and the result),
# then what the administrator must read: exit status, State, Outcome, the start of Reason, each
# path's state, PendingCount and CheckComplete.
def up_to_date(make):
    m = make(scenario())
    m.kestrun()
    return m, m.kestrun("--action=list")


def updated(make):
    m = make(scenario())
    return m, m.kestrun()


def pellum_open(make):
    s = scenario(running=[{"path": PELLUM_APP}])
    s["pdf_apps"][0]["binary"] = "runnable"
    m = make(s)
    return m, m.kestrun()


def failed_download(make):
    m = make(scenario(faults={"service": {CHANNEL_MEDIA: {"status": 503}}}))
    return m, m.kestrun("--action=download")


def failed_install(make):
    m = make(scenario(faults={"quellix": {"install": {"CorvaneSkyloom-6.0/6.3.0": {
        "status": 45, "error": 23}}}}))
    return m, m.kestrun()


def wrong_password(make):
    m = make(scenario(service=dict(BASE["service"], proxy=PROXY)))
    return m, m.kestrun("--action=list", "--proxyUserName=pxuser", "--proxyPassword=wrong")


def rejected_marlo(make):
    m = make(scenario(marlo={"signature": "tampered"}))
    return m, m.kestrun("--action=list")


def no_quellix(make):
    s = scenario()
    del s["substitutes"]["quellix"]
    m = make(s)
    return m, m.kestrun("--action=list")


def no_tarnpim(make):
    m = make(pellum_only())
    return m, m.kestrun()


def logs_folder_a_file(make):
    m = make(scenario())
    assert m.run(["sh", "-c", "rm -rf ~/Library/Logs && touch ~/Library/Logs"],
                 user="alice").code == 0
    return m, m.kestrun("--action=list")


def log_a_folder(make):
    m = make(scenario())
    assert m.run(["mkdir", "/Users/alice/Library/Logs/Kestrun.log"], user="alice").code == 0
    return m, m.kestrun("--action=list")


def second_run(make):
    m = make(scenario(faults={"hold": {"quellix_install": {"mark": HELD, "until": "/nowhere",
                                                            "timeout_ms": 60000}}}))
    script = (f"kestrun >/dev/null 2>&1 & first=$!; while [ ! -e {HELD} ]; do sleep 0.01; done; "
              "kestrun --action=list; code=$?; kill -9 $first; exit $code")
    return m, m.run(["sh", "-c", script], timeout=120)


def killed_run(make):
    m, _ = second_run(make)
    # What the administrator finds after the kill, before any other run.
    return m, None


def killed_then_next(make):
    m, _ = second_run(make)
    with open(m.host_path("/private/var/macsim/faults.json"), "w") as f:
        f.write("{}\n")
    return m, m.kestrun()


def version_file_replanted(make):
    m = make(scenario(running=[{"path": "/usr/bin/python3", "user": "alice",
                                "args": ["-c", PLANTER % VERSION_FILE]}]))
    return m, m.kestrun("--action=list")


def corrupt_inventory(make):
    m = make(scenario(files=BASE["files"] + [{"path": TARNPIM_DB, "size": 8192}]))
    return m, m.kestrun("--action=list")


def catalog_refused(make):
    m = make(scenario(faults={"service": {"/core/v4/products/all": {"status": 503}}}))
    return m, m.kestrun("--action=list")


def locked_inventory(make):
    script = ("/usr/bin/python3 /private/tmp/locker.py & locker=$!; "
              "while [ ! -e /private/tmp/locked ]; do sleep 0.01; done; "
              "kestrun --action=list; code=$?; kill $locker; exit $code")
    m = make(scenario())
    with open(m.host_path("/private/tmp/locker.py"), "w") as f:
        f.write(LOCKER % TARNPIM_DB)
    return m, m.run(["sh", "-c", script], timeout=240)


def read_only_var_tmp(make):
    m = make(scenario())
    chattr(m, "+i", "/private/var/tmp")
    try:
        return m, m.kestrun("--action=list")
    finally:
        chattr(m, "-i", "/private/var/tmp")


def read_only_root_temporary(make):
    m = make(scenario())
    chattr(m, "+i", ROOT_TEMPORARY)
    try:
        return m, m.kestrun("--action=list")
    finally:
        chattr(m, "-i", ROOT_TEMPORARY)


def read_only_kestrun_folder(make):
    m = make(scenario())
    m.kestrun("--action=list")  # the folder, its lock and an earlier report exist
    time.sleep(1.1)  # the report's times have whole seconds
    m.second_started = datetime.datetime.utcnow().replace(microsecond=0)
    chattr(m, "+i", KESTRUN_FOLDER)
    try:
        return m, m.kestrun()
    finally:
        chattr(m, "-i", KESTRUN_FOLDER)


C, U, F, FO = "checked", "unavailable", "check-failed", "filtered-out"
ALL_CHECKED = {"Quellix": C, "SelfUpdate": C, "Tarn": C, "PellumLectra": C}
ROWS = [
    # name, run, code, State, Outcome, Reason starts, paths, PendingCount, CheckComplete
    ("up to date", up_to_date, 0, "finished", "up-to-date", None, ALL_CHECKED, 0, True),
    ("updated", updated, 0, "finished", "updated", None, ALL_CHECKED, 0, True),
    ("Pellum open", pellum_open, 2, "finished", "deferred",
     "CorvanePellumVX-24.0/24.002.20736: waits", ALL_CHECKED, 1, True),
    ("a failed download", failed_download, 2, "finished", "failed",
     "CorvaneSkyloom-6.0/6.3.0: download-failed", ALL_CHECKED, 4, True),
    ("a failed install", failed_install, 2, "finished", "failed",
     "CorvaneSkyloom-6.0/6.3.0: install-failed", ALL_CHECKED, 1, True),
    # The helper of the Pellum/Lectra path goes through the same proxy and redirections.
    ("wrong proxy password", wrong_password, 1, "finished", "incomplete",
     "Quellix: the proxy requires credentials, or refused the ones given",
     {"Quellix": F, "SelfUpdate": F, "Tarn": F, "PellumLectra": F}, 0, False),
    ("rejected Marlo configuration", rejected_marlo, 1, "finished", "incomplete",
     "Quellix: the Quellix check failed", {"Quellix": F, "SelfUpdate": F, "Tarn": F,
                                           "PellumLectra": F}, 0, False),
    ("no Quellix", no_quellix, 0, "finished", "pending", None,
     dict(ALL_CHECKED, Quellix=U, SelfUpdate=U), 3, True),
    ("no TarnPIM, Pellum-only, brought up to date", no_tarnpim, 0, "finished", "updated", None,
     dict(ALL_CHECKED, Quellix=U, SelfUpdate=U, Tarn=U), 0, True),
    ("logs folder made a file", logs_folder_a_file, 0, "finished", "pending", None, ALL_CHECKED,
     4, True),
    ("Kestrun.log made a folder", log_a_folder, 0, "finished", "pending", None, ALL_CHECKED, 4,
     True),
    ("a second run while one holds the lock", second_run, 1, "running", None, None, None, None,
     None),
    ("a run killed mid-install", killed_run, None, "running", None, None, None, None, None),
    ("the next run after the kill", killed_then_next, 0, "finished", "updated", None,
     ALL_CHECKED, 0, True),
    # Whichever wins the race, Pellum never vanishes (see the test).
    ("the version file re-planted in a loop", version_file_replanted, None, "finished", None,
     None, None, None, None),
    ("a corrupt tarnpim.db", corrupt_inventory, 2, "finished", "incomplete",
     "Tarn: the Tarn inventory (" + TARNPIM_DB + ") cannot be read: file is not a database",
     dict(ALL_CHECKED, Tarn=F), 2, False),
    # The report says what the library said of the catalog, not only that Tarn failed.
    ("the Vyre catalog answered 503", catalog_refused, 2, "finished", "incomplete",
     "Tarn: the applicable Tarn updates could not be found (the catalog download ended with "
     "status 2)", dict(ALL_CHECKED, Tarn=F), 1, False),
    ("a locked tarnpim.db", locked_inventory, 2, "finished", "incomplete",
     "Tarn: the Tarn inventory (" + TARNPIM_DB + ") cannot be read: database is locked",
     dict(ALL_CHECKED, Tarn=F), 2, False),
    # Without a temporary folder the substitute Quellix cannot check, and the installed Pellum
    # version cannot be asked: nothing is taken for up to date.
    # The run's own folders lie in root's temporary folder; the libraries that need the shared
    # one fail their checks, the Pellum path still finds its update.
    ("a read-only /private/var/tmp", read_only_var_tmp, 2, "finished", "incomplete",
     "Quellix: the Quellix check failed", {"Quellix": F, "SelfUpdate": F, "Tarn": F,
                                           "PellumLectra": C}, 1, False),
    # Pellum's installed version cannot be asked about without a temporary file: that path is
    # not checked, the others are and have their updates pending.
    ("root's temporary folder read-only", read_only_root_temporary, 2, "finished", "incomplete",
     "PellumLectra: ", {"Quellix": C, "SelfUpdate": C, "Tarn": C, "PellumLectra": F}, 3, False),
    # Nothing can be written there: the report is the earlier run's, older than this run (see
    # the test), and stderr says that this run wrote none.
    ("the Kestrun folder read-only", read_only_kestrun_folder, 2, "finished", None, None, None,
     None, None),
]


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_the_report_and_the_exit_status_tell_every_outcome_apart(make_machine, row):
    name, run, code, state, outcome, reason, paths, pending, complete = row
    machine, result = run(make_machine)
    report = read_report(machine)
    seen = {"code": result.code if result else None, "State": report["State"],
            "Outcome": report.get("Outcome"), "Reason": report.get("Reason"),
            "Paths": {k: v["State"] for k, v in report["Paths"].items()} if "Paths" in report
            else None,
            "PendingCount": report.get("PendingCount") if "Outcome" in report else None,
            "CheckComplete": report.get("CheckComplete")}
    # Dates are the run's (an epoch off by decades would pass any lower bound).
    assert abs((report["StartTime"] - datetime.datetime.utcnow()).total_seconds()) < 600, report
    if name == "updated":  # a fresh Mac's first run: nothing to warn about
        assert (report["Warnings"], report["Errors"]) == (0, 0), report
    if name == "a failed install":  # the library's error code, as the log has it
        assert [i["Detail"] for i in report["Items"] if i["Result"] == "install-failed"] == [
            "errorCode 23 QLXError23"]
    if name == "rejected Marlo configuration":
        assert (report["Marlo"], report["MarloReason"]) == ("rejected", "signature does not verify")
    if name == "the version file re-planted in a loop":
        listed = any(i["Name"].startswith("CorvanePellumVX") for i in report["Items"])
        if listed:
            assert (result.code, seen["Outcome"], seen["Paths"]) == (0, "pending", ALL_CHECKED)
        else:
            assert (result.code, seen["Outcome"], seen["CheckComplete"]) == (2, "incomplete", False)
            assert seen["Paths"] == dict(ALL_CHECKED, PellumLectra=F), seen
    if name == "the Kestrun folder read-only":
        assert "The run report could not be written: " in result.stderr, result
        assert report["ReturnCode"] == 0 and report["Action"] == "list", report
        assert report["StartTime"] < machine.second_started, report
    elif code is not None:
        assert report["ReturnCode"] == code or state == "running", seen
    if code is not None:
        assert seen["code"] == code, seen
    assert seen["State"] == state, seen
    if outcome is not None:
        assert (seen["Outcome"], seen["PendingCount"], seen["CheckComplete"]) == (
            outcome, pending, complete), seen
        assert seen["Paths"] == paths, seen
        if reason is None:
            assert seen["Reason"] is None, seen
        else:
            assert (seen["Reason"] or "").startswith(reason), seen


SHORT_LIMIT = os.path.join(REPO, "build", "default", "kestrun-short-limit")  # gives up after 3 s


@pytest.mark.parametrize("faults, line, path", [
    ({"quellix": {"check": {"hang": True}}},
     "Quellix showed no progress in its check for (3) seconds; it is given up.", "Quellix"),
    ({"tarnpim": {"download": {"hang": True}}},
     "The TarnPIM download showed no progress for (3) seconds; it is given up.", None),
])
def test_an_operation_that_never_ends_is_given_up(make_machine, faults, line, path):
    machine = make_machine(scenario(faults=faults))
    started = time.monotonic()
    result = machine.kestrun("--action=download", kestrun=SHORT_LIMIT, timeout=120)
    assert time.monotonic() - started < 60, "the wait did not end"
    assert result.code != 0
    assert line in machine.kestrun_log().messages("ERROR")
    report = read_report(machine)
    assert report["State"] == "finished"
    if path is not None:
        assert report["Paths"][path]["State"] == "check-failed"
    else:
        assert "download-failed" in {i["Result"] for i in report["Items"]}
    # Nothing is left holding the lock: the next run is not turned away.
    with open(machine.host_path("/private/var/macsim/faults.json"), "w") as f:
        f.write("{}\n")
    assert machine.kestrun("--action=list", kestrun=SHORT_LIMIT).code == 0
