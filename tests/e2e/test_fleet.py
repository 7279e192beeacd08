"""The fleet rehearsal: simulated Macs at once behind a real Squid (and a real nginx mirror).

Each rehearsal checks its own predictions; these tests read its JSON result and check the Macs'
own outputs and the site's counts independently, and that the rehearsal fails when a Mac does not
end as predicted.
"""

import json
import os
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import KESTRUN, REPO

FLEET = os.path.join(REPO, "sim", "fleet")
PROXY_LINE = "Proxy credentials are required or incorrect credentials provided."


def rehearse(tmp_path, *args, kestrun=KESTRUN):
    """Runs sim/fleet with its temporary folder in tmp_path/work; (status, output, result)."""
    work = tmp_path / "work"
    work.mkdir()
    result_file = tmp_path / "fleet.json"
    done = subprocess.run([FLEET, "--kestrun", kestrun, "--work", str(work),
                           "--json", str(result_file), *args],
                          capture_output=True, text=True, timeout=900)
    result = json.loads(result_file.read_text()) if result_file.exists() else None
    # Nothing is left behind: no folder, and no squid or nginx of this rehearsal still running.
    assert os.listdir(work) == []
    for folder in result["folders"] if result else []:
        assert not os.path.exists(folder)
        still = subprocess.run(["pgrep", "-f", folder], capture_output=True, text=True)
        assert still.stdout == ""
    return done.returncode, done.stdout + done.stderr, result


def by_scenario(result):
    return {mac["scenario"]: mac for mac in result["macs"]}


def install(mac, what="install"):
    return [r for r in mac["runs"] if r["what"] == what][-1]


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_a_direct_fleet_with_a_wrong_password_and_media_faults(tmp_path):
    status, output, result = rehearse(tmp_path, "--macs", "5", "--wrong-password", "20%",
                                      "--fault", "503:30%", "--seed", "1")
    assert status == 0, output
    assert "every Mac ended as predicted" in output
    macs = by_scenario(result)
    assert sorted(macs) == ["out_of_date", "pellum_open", "self_update", "tarn", "up_to_date"]

    # The one Mac with the wrong password ends 1 with the proxy line; its list (right password)
    # still finds its Tarn update pending.
    wrong = [m for m in result["macs"] if m["wrong_password"]]
    assert [m["scenario"] for m in wrong] == ["tarn"]
    assert install(wrong[0])["code"] == 1 and PROXY_LINE in install(wrong[0])["stdout"]
    assert wrong[0]["up_to_date"] is False

    # The media faults met the Mac behind on every path: it ended 2 listing what failed, and the
    # run after the faults brought it up to date.
    faulted = macs["out_of_date"]
    assert faulted["met_fault"]
    assert install(faulted)["code"] == 2
    assert "Following Updates failed to" in install(faulted)["stdout"]
    assert install(faulted, "install again")["code"] == 0
    assert faulted["up_to_date"] is True

    # The dashboard an administrator reads (each Mac's report, read by plistlib and libplist,
    # as its inventory attribute shows it): the wrong password needs action, with why; the
    # faulted Mac's last policy run updated it; the open Pellum waits.
    assert wrong[0]["attribute"].startswith("incomplete: unknown (Quellix: the proxy")
    assert faulted["outcome"] == "updated"
    assert macs["pellum_open"]["outcome"] == "deferred"
    assert macs["up_to_date"]["attribute"] == "up-to-date: 0 pending"
    assert "needing action: 1 Macs" in output and "deferred        1  fleet-mac-002" in output

    # The others are unaffected.
    assert install(macs["pellum_open"])["code"] == 2
    assert "Following conflicting processes are found running." in \
        install(macs["pellum_open"])["stdout"]
    for name in ("self_update", "up_to_date"):
        assert install(macs[name])["code"] == 0 and macs[name]["up_to_date"] is True, name
    assert "Self-Update installed successfully ..." in install(macs["self_update"])["stdout"]

    # The site's own logs: Squid denied the requests without (or with wrong) credentials and saw
    # the rest only as TLS tunnels, which it cannot cache; the origin answered the Macs' own
    # requests 503, and the count of faults each Mac met is the origin's.
    assert result["squid"]["denied"] > 0 and result["squid"]["tunnels"] > 0
    assert result["squid"]["hits"] == 0
    assert result["origin"]["status_503"] == sum(m["faults_met"] for m in result["macs"]) >= 1
    assert result["origin"]["from_mirror"] == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_a_fleet_through_the_mirror_leaves_the_origin_one_request_per_object(tmp_path):
    # A slow origin changes nothing but the times.
    status, output, result = rehearse(tmp_path, "--macs", "5", "--mirror", "--slow-ms", "40")
    assert status == 0, output
    for mac in result["macs"]:
        expected = 2 if mac["scenario"] == "pellum_open" else 0
        assert install(mac)["code"] == expected, mac["host"]
        assert mac["up_to_date"] is (mac["scenario"] != "pellum_open"), mac["host"]
    origin = result["origin"]
    assert origin["requests"] == origin["from_mirror"] > 0
    # Through TLS tunnels too: the mirror's cache, not Squid's, spares the origin.
    assert result["squid"]["tunnels"] > 0 and result["squid"]["hits"] == 0
    # nginx served the Macs (through Squid) at least what the origin sent it, and its own log
    # counts about what the origin's record does (headers aside).
    assert result["mirror_bytes"] >= origin["bytes"] > 0
    assert origin["bytes"] <= result["mirror_origin_bytes"] <= origin["bytes"] + 64 * 1024
    for line in ("install run wall time: p50", "return codes: 0: 4, 2: 1", "squid: ",
                 "mirror: ", "origin bytes per Mac: "):
        assert line in output


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_every_kind_of_mac_ends_as_its_report_says(tmp_path):
    kinds = ["pellum_only", "no_tarnpim", "no_quellix", "marlo_rejected", "nobody_logged_in",
             "setup_assistant", "logs_made_a_file", "second_instance", "mdm_killed"]
    status, output, result = rehearse(tmp_path, "--macs", str(len(kinds)), "--scenarios",
                                      ",".join(kinds))
    assert status == 0, output
    macs = by_scenario(result)
    # A run the MDM killed at its time limit left a report that says it never finished; the
    # next policy run finished the job.
    killed = macs["mdm_killed"]
    assert install(killed)["code"] == "killed" and install(killed, "install again")["code"] == 0
    assert killed["outcome"] == "updated"
    # The second instance was turned away and changed nothing of the first run's report.
    second = install(macs["second_instance"], "second instance")
    assert second["code"] == 1 and "Another instance of Kestrun is already running." in \
        second["stderr"]
    # A rejected Marlo file: nothing could be checked, and the dashboard says why.
    assert install(macs["marlo_rejected"])["code"] == 1
    assert macs["marlo_rejected"]["attribute"].startswith("incomplete: unknown (")
    assert "Marlo rejected: signature does not verify" in output
    assert "not fully checked" in output
    for kind in ("pellum_only", "no_tarnpim", "no_quellix", "nobody_logged_in",
                 "setup_assistant", "logs_made_a_file"):
        assert install(macs[kind])["code"] == 0 and macs[kind]["outcome"] == "updated", kind
    assert "needing action: 1 Macs" in output


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_faults_behind_the_mirror_meet_the_macs_after_its_cache(tmp_path):
    status, output, result = rehearse(tmp_path, "--macs", "5", "--mirror", "--fault", "503:50%",
                                      "--seed", "2", "--scenarios", "out_of_date,tarn,channel")
    assert status == 0, output
    # The mirror drew the faults on the Macs' own requests; the origin, behind its cache, met
    # none, and served each object once.
    assert result["origin"]["status_503"] == 0
    met = [m for m in result["macs"] if m["faults_met"]]
    assert met and all(install(m)["code"] == 2 and install(m, "install again")["code"] == 0
                       for m in met)
    assert f"faults the Macs met: {sum(m['faults_met'] for m in met)} (on {len(met)} Macs)" \
        in output


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_faults_that_reach_no_mac_fail_the_rehearsal(tmp_path):
    status, output, result = rehearse(tmp_path, "--macs", "1", "--scenarios", "up_to_date",
                                      "--fault", "503:50%")
    assert status == 1
    assert "NOT AS PREDICTED: the faults asked for reached no Mac" in output


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_a_prestaged_fleet_installs_without_fetching_the_media_again(tmp_path):
    status, output, result = rehearse(tmp_path, "--macs", "4", "--prestage", "--scenarios",
                                      "out_of_date,self_update,tarn,channel")
    assert status == 0, output
    by_run = result["media_bytes_by_run"]
    # Every Mac fetched its media once, in the download run: at least the content's media.
    assert by_run["download"] > 2 * 1024 * 1024 and by_run["install"] == 0, by_run
    for mac in result["macs"]:
        assert [r["what"] for r in mac["runs"]] == ["download", "install", "list"], mac["host"]
        assert install(mac)["code"] == 0 and mac["up_to_date"], mac["host"]
    assert "update media served to the Macs: download run " in output
    assert "install run 0 bytes" in output


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
def test_a_mac_that_ends_otherwise_than_predicted_fails_the_rehearsal(tmp_path):
    # A "kestrun" that does nothing and ends 0: the Mac with Pellum open was predicted to end 2.
    fake = tmp_path / "kestrun"
    fake.write_text("#!/bin/sh\nexit 0\n")
    fake.chmod(0o755)
    status, output, result = rehearse(tmp_path, "--macs", "1", "--scenarios", "pellum_open",
                                      kestrun=str(fake))
    assert status == 1
    assert "NOT AS PREDICTED: install: code 0, predicted 2" in output
    assert "1 Macs did not end as predicted" in output
    assert result["ok"] is False


@pytest.mark.skipif(os.geteuid() != 0, reason="the rehearsal runs as root")
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_a_rehearsal_killed_while_its_macs_run_leaves_nothing_running_or_behind(tmp_path, sig):
    work = tmp_path / "work"
    work.mkdir()
    fleet = subprocess.Popen([FLEET, "--kestrun", KESTRUN, "--work", str(work), "--macs", "2",
                              "--scenarios", "pellum"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        # Squid, and the Macs' sandboxes running Kestrun (the Pellum install takes seconds):
        # every one of them names the rehearsal's folder on its command line.
        deadline = time.monotonic() + 120
        name = None
        while time.monotonic() < deadline:
            name = next(iter(os.listdir(work)), None)
            running = subprocess.run(["pgrep", "-af", name], capture_output=True,
                                     text=True).stdout if name else ""
            if "squid -N" in running and "bwrap" in running:
                break
            time.sleep(0.1)
        else:
            pytest.fail("the rehearsal never ran its Macs behind squid")
        fleet.send_signal(sig)
        fleet.wait(timeout=30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            left = subprocess.run(["pgrep", "-af", name], capture_output=True, text=True).stdout
            if not left and not os.listdir(work) and not any(
                    n.startswith(name) for n in os.listdir(tempfile.gettempdir())):
                return
            time.sleep(0.2)
        pytest.fail(f"left running: {left!r}; left in {work}: {os.listdir(work)}")
    finally:
        if fleet.poll() is None:
            fleet.kill()
            fleet.wait()
