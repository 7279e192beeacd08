"""Where a run's Kestrun.log lands and how it begins and ends."""

import os
import plistlib
import stat

import pytest

HASHES = "#" * 50
BANNER = ["\n", HASHES, HASHES, "Launching the Kestrun...", "Kestrun version is : 3.1.0.3"]
TAGS = ("", "Zelvik", "Utilities", "Kestrun", "", "")  # product, family, component, module, code, source


@pytest.mark.parametrize(
    "scenario, log_folder, other_folder",
    [
        ("console_user", "/Users/alice/Library/Logs", "/var/root/Library/Logs"),
        ("no_console_user", "/var/root/Library/Logs", "/Users/alice/Library/Logs"),
    ],
)
@pytest.mark.parametrize("args", [["--action=list"], ["-h"]])
def test_root_run_logs_in_the_console_users_logs_folder(make_machine, scenario, log_folder,
                                                        other_folder, args):
    machine = make_machine(scenario)
    result = machine.kestrun(*args)
    assert machine.kestrun_log_path() == log_folder + "/Kestrun.log"
    log = machine.kestrun_log()
    assert [r.message for r in log.records[:5]] == BANNER
    assert [r.message for r in log.records[-5:]] == [
        HASHES, f"Ending the Kestrun Return Code ({result.code})", HASHES, HASHES, "\n"]
    for record in log.records[:5] + log.records[-5:]:
        assert (record.level, *record[2:8], record.euid) == ("INFO", *TAGS, "0"), record
        assert record.thread.isdigit(), record
    assert stat.S_IMODE(os.stat(machine.host_path(log_folder + "/Kestrun.log")).st_mode) == 0o666
    assert not machine.exists(other_folder + "/Kestrun.log")


def test_second_run_appends_to_the_log(machine):
    machine.kestrun("-h")
    first = len(machine.kestrun_log().records)
    machine.kestrun("-h")
    assert len(machine.kestrun_log().records) == 2 * first


@pytest.mark.scenario(
    "console_user",
    files=[
        {"path": "/Users/alice/secret.txt", "text": "alice's own file\n", "owner": "alice"},
        {"path": "/Users/alice/Library/Logs", "folder": True, "owner": "alice", "mode": "0700"},
        {"path": "/Users/alice/Library/Logs/Kestrun.log", "symlink": "/Users/alice/secret.txt",
         "owner": "alice"},
    ],
)
def test_link_planted_at_the_log_path_is_moved_aside(machine):
    machine.kestrun("-h")
    assert machine.read("/Users/alice/secret.txt") == "alice's own file\n"
    log = machine.host_path("/Users/alice/Library/Logs/Kestrun.log")
    assert stat.S_ISREG(os.lstat(log).st_mode)
    assert [r.message for r in machine.kestrun_log().records[:5]] == BANNER
    aside = [n for n in os.listdir(os.path.dirname(log)) if n != "Kestrun.log"]
    assert len(aside) == 1 and aside[0].startswith("Kestrun-") and aside[0].endswith(".log"), aside
    assert os.readlink(os.path.join(os.path.dirname(log), aside[0])) == "/Users/alice/secret.txt"


@pytest.mark.parametrize("broken, wanted", [
    ({"path": "/Users/alice/Library/Logs", "text": "not a folder\n", "owner": "alice"},
     "/Users/alice/Library/Logs"),
    ({"path": "/Users/alice/Library/Logs/Kestrun.log", "folder": True, "owner": "alice"},
     "/Users/alice/Library/Logs/Kestrun.log"),
])
def test_a_logs_folder_or_log_the_user_broke_sends_the_log_to_roots(make_machine, broken, wanted):
    machine = make_machine("console_user", files=[broken])
    result = machine.kestrun("--action=list")
    assert result.code == make_machine("console_user").kestrun("--action=list").code
    assert "Starting the Kestrun..." in result.stdout
    log = machine.kestrun_log("root")
    assert [r.message for r in log.records[:5]] == BANNER
    warnings = log.messages("WARN")
    assert any(m.startswith(f"The logs folder or log ({wanted}) cannot be used (") and
               m.endswith("this run logs to (/var/root/Library/Logs/Kestrun.log).")
               for m in warnings), warnings
    with open(machine.host_path("/Library/Application Support/Corvane/Kestrun/LastRun.plist"),
              "rb") as f:
        report = plistlib.load(f)
    assert (report["LogPath"], report["LogWritten"]) == ("/var/root/Library/Logs/Kestrun.log", True)
    assert report["Warnings"] == len(warnings)
