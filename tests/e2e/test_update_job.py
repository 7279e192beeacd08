"""The whole job on a simulated Mac that is out of date on all three update paths (scenario
out_of_date_mac: the Skyloom channel through Quellix, the Tarn products Orbit and its shared
component through Ostle and TarnPIM, Pellum Pro through the Harbo agent): what the administrator
sees on standard output and the return code, for the list, download and install actions and the
ways they fail."""

import copy
import json
import os
import re

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(REPO, "sim", "scenarios", "out_of_date_mac.json"), encoding="utf-8") as f:
    BASE = json.load(f)

STARS = "*" * 50
START = "Kestrun version is : 3.1.0.3\nStarting the Kestrun...\n\n"
CHANNEL = "CorvaneSkyloom-6.0/6.3.0"
ORBT = "ORBT/25.2.0.140/macuniversal"
CSHR = "CSHR/4.3.0.2/osx10-64"
PELLUM = "CorvanePellumVX-24.0/24.002.20736"
ORBT_RESULT = "ORBT/25.0/25.2.0/macuniversal"
CSHR_RESULT = "CSHR/4.0/4.3.0/osx10-64"
UP_TO_DATE = "No new applicable Updates. Seems like all products are up-to-date."


def scenario(**changes):
    """The base scenario with top-level keys replaced; a dict value for "substitutes" or "faults"
    is merged into the base's."""
    s = copy.deepcopy(BASE)
    for key, value in changes.items():
        if key in ("substitutes", "faults") and isinstance(value, dict):
            merged = s.get(key, {})
            merged.update(value)
            s[key] = merged
        else:
            s[key] = value
    return s


def lines(*parts):
    return "".join(p + "\n" for p in parts)


def listed(heading, names):
    return lines(heading, *(f"\t\t({n})" for n in names))


PDF_LIST = lines(STARS) + listed("Following Pellum/Lectra updates are applicable on the system : ",
                                 [PELLUM]) + lines(STARS)
APPLICABLE = listed("Following Updates are applicable on the system :", [CHANNEL, CSHR, ORBT]) + \
    lines(STARS)


def exit_line(code):
    return f"Kestrun exiting with Return Code ({code})\n"


def entries(machine, name):
    return [c for c in machine.calls() if c.get("entry") == name]


def messages(machine, level=None):
    return [r.message for r in machine.kestrun_log().records if level is None or r.level == level]


CHANNEL_ONLY = "--channelIds=CorvaneSkyloom-6.0"  # the channel path alone: Tarn and Pellum off


def channel_run(download_lines, install_lines, summary, download_closing="All Updates downloaded "
                "successfully ...", install_closing="All Updates installed successfully ..."):
    """The standard output of an install run restricted to the Skyloom channel."""
    out = START + listed("Following Updates are applicable on the system :", [CHANNEL]) + lines(STARS)
    out += listed("Following Updates are to be downloaded :", [CHANNEL])
    out += lines(f"*** Downloading ({CHANNEL}) ...", *download_lines, download_closing, STARS)
    out += lines(*install_lines, install_closing, STARS) if install_lines else lines(
        install_closing, STARS)
    return out + summary


def test_list_shows_the_updates_of_all_three_paths_and_downloads_nothing(make_machine):
    mac = make_machine(scenario())
    result = mac.kestrun("--action=list")
    assert result.stdout == START + PDF_LIST + APPLICABLE + exit_line(0)
    assert (result.code, result.stderr) == (0, "")
    assert not entries(mac, "QLXDownloadUpdates") and not entries(mac, "tarnpimDownloadProduct")
    assert not any("/media/" in r["path"] for r in mac.service_log())


def test_install_brings_everything_up_to_date_and_a_second_list_says_so(make_machine):
    mac = make_machine(scenario())
    result = mac.kestrun()
    assert result.stdout == (
        START + PDF_LIST
        + lines(STARS, f"*** Installing ({PELLUM}) ...", f"*** Successfully installed ({PELLUM}) ...",
                STARS)
        + APPLICABLE
        + listed("Following Updates are to be downloaded :", [CHANNEL, CSHR, ORBT])
        + lines(*(line for name in (CHANNEL, CSHR, ORBT) for line in (
            f"*** Downloading ({name}) ...", f"*** Successfully downloaded ({name}) ...")))
        + lines("All Updates downloaded successfully ...", STARS)
        + lines(*(line for name in (CHANNEL, CSHR, ORBT) for line in (
            f"*** Installing ({name}) ...", f"*** Successfully installed ({name}) ...")))
        + lines("All Updates installed successfully ...", STARS)
        + listed("Following Updates were successfully installed :",
                 [CSHR_RESULT, PELLUM, CHANNEL, ORBT_RESULT])
        + lines(STARS) + exit_line(0))
    assert (result.code, result.stderr) == (0, "")
    # The installed Tarn media are gone; the download root is root's alone, in root's folders,
    # and nothing is kept in the console user's folder any more.
    root = "/Library/Application Support/Corvane/Kestrun/Downloads"
    assert os.listdir(mac.host_path(root)) == []
    info = os.stat(mac.host_path(root))
    assert (oct(info.st_mode & 0o7777), info.st_uid) == ("0o700", 0)
    assert not mac.exists("/Users/alice/Library/Application Support/Corvane/Kestrun_Downloads")

    # The administrator's suppression was lifted only for the time of QLXInitialize.
    prefs = "/Library/Application Support/Corvane/CVAMUpdaterInventory/1.0/CorvaneUpdaterAdminPrefs.dat"
    assert "<Suppressed>1</Suppressed>" in mac.read(prefs)
    assert os.listdir(os.path.dirname(mac.host_path(prefs))) == ["CorvaneUpdaterAdminPrefs.dat"]

    again = mac.kestrun("--action=list")
    assert again.stdout == START + lines(
        STARS, "No new updates are available for Pellum/Lectra", STARS, UP_TO_DATE) + exit_line(0)
    assert (again.code, again.stderr) == (0, "")


def test_download_action_downloads_and_skips_pellum_with_its_line(make_machine):
    mac = make_machine(scenario())
    result = mac.kestrun("--action=download")
    assert result.stdout == (
        START + PDF_LIST
        + lines("Download action is not supported for Pellum/Lectra. Skipping download of updates "
                "for Pellum/Lectra")
        + APPLICABLE
        + listed("Following Updates are to be downloaded :", [CHANNEL, CSHR, ORBT])
        + lines(*(line for name in (CHANNEL, CSHR, ORBT) for line in (
            f"*** Downloading ({name}) ...", f"*** Successfully downloaded ({name}) ...")))
        + lines("All Updates downloaded successfully ...", STARS) + exit_line(0))
    assert (result.code, result.stderr) == (0, "")
    assert not entries(mac, "QLXInstallUpdates") and not entries(mac, "tarnpimInstallProduct")



def test_failed_channel_and_tarn_downloads_are_listed_and_end_2(make_machine):
    mac = make_machine(scenario(faults={
        "service": {"/quellix/media/CorvaneSkyloom-6.0_6.3.0/update.pkg": {"status": 503}},
        "tarnpim": {"download": {"end": 55}},
    }))
    # Both lists: every path runs but Pellum, which a product list switches off.
    result = mac.kestrun(CHANNEL_ONLY, "--productVersions=ORBT", "--action=download")
    assert result.stdout == (
        START + APPLICABLE
        + listed("Following Updates are to be downloaded :", [CHANNEL, CSHR, ORBT])
        + lines(*(line for name in (CHANNEL, CSHR, ORBT) for line in (
            f"*** Downloading ({name}) ...", f"*** Failed to download ({name}) ...")))
        + lines("Some Updates failed to download ...", STARS)
        + listed("Following Updates failed to Download :", [CSHR_RESULT, CHANNEL, ORBT_RESULT])
        + lines(STARS))
    assert (result.code, result.stderr) == (2, exit_line(2))


def test_a_download_that_keeps_asking_for_the_proxy_password_is_retried_once(make_machine):
    # The proxy takes her credentials for the check; the media host asks for them again whatever
    # is sent: one retry with the credentials, then the download fails, and the run ends.
    proxy = {"user": "pxuser", "password": "Pa55-w0rd!x"}
    mac = make_machine(scenario(
        service=dict(BASE["service"], proxy=proxy),
        faults={"service": {"/quellix/media/CorvaneSkyloom-6.0_6.3.0/update.pkg": {
            "status": 407}}}))
    result = mac.kestrun(CHANNEL_ONLY, "--action=download", "--proxyUserName=pxuser",
                         "--proxyPassword=Pa55-w0rd!x", timeout=120)
    assert result.code == 2, result
    assert [c["ids"] for c in entries(mac, "QLXDownloadUpdates")] == [[CHANNEL], [CHANNEL]]
    assert "Quellix failed due to proxy authorization requirements." in messages(mac, "ERROR")
    assert f"*** Failed to download ({CHANNEL}) ..." in result.stdout


@pytest.mark.parametrize("pdf_apps, code, stdout", [
    # The Pellum path ran and found its update; the failed channel path disagrees with it: 2.
    (BASE["pdf_apps"], 2, START + PDF_LIST),
    # No Pellum on the machine: the failed initialize alone decides: 1.
    ([], 1, START),
])
def test_failed_initialize_ends_1_alone_and_2_beside_pellum(make_machine, pdf_apps, code, stdout):
    mac = make_machine(scenario(pdf_apps=pdf_apps,
                                faults={"quellix": {"initialize": {"result": 0, "error": 5}}}))
    result = mac.kestrun("--action=list")
    assert (result.code, result.stdout, result.stderr) == (code, stdout, exit_line(code))
    assert "Failed to initialize the Quellix library." in messages(mac, "ERROR")
    assert "Installer/Updater authorization/elevation cancelled by the user." in messages(mac)


PROXY = {"user": "pxuser", "password": "Pa55-w0rd!x"}
SLOW_CATALOG = {"service": {"/core/v4/products/all": {"delay_ms": 3000}}}
HOLD_MARK = "/private/tmp/phase-reached"
HOLD_RELEASE = "/private/tmp/phase-released"


def hold(phase):
    """Faults that stop a substitute at `phase` until the test creates HOLD_RELEASE."""
    return {"hold": {phase: {"mark": HOLD_MARK, "until": HOLD_RELEASE, "timeout_ms": 60000}}}


def proxy_scenario():
    return scenario(service=dict(BASE["service"], proxy=PROXY))


@pytest.mark.parametrize("form", ["stdin", "file"])
def test_the_proxy_password_can_come_from_standard_input_or_a_file_of_roots(make_machine, form):
    mac = make_machine(proxy_scenario())
    if form == "stdin":
        result = mac.kestrun("--action=list", "--proxyUserName=pxuser", "--proxyPasswordFile=-",
                             input=PROXY["password"] + "\n")
    else:
        with open(mac.host_path("/private/var/root/proxy.txt"), "w") as f:
            f.write(PROXY["password"] + "\n")
        os.chmod(mac.host_path("/private/var/root/proxy.txt"), 0o600)
        result = mac.kestrun("--action=list", "--proxyUserName=pxuser",
                             "--proxyPasswordFile=/var/root/proxy.txt")
    assert (result.code, result.stdout) == (0, START + PDF_LIST + APPLICABLE + exit_line(0))
    assert any(r.get("proxy_auth") == "ok" for r in mac.service_log())


def test_a_password_file_others_can_read_ends_the_run_before_any_update_work(make_machine):
    mac = make_machine(proxy_scenario())
    with open(mac.host_path("/private/var/root/proxy.txt"), "w") as f:
        f.write(PROXY["password"] + "\n")
    os.chmod(mac.host_path("/private/var/root/proxy.txt"), 0o644)
    result = mac.kestrun("--action=list", "--proxyUserName=pxuser",
                         "--proxyPasswordFile=/var/root/proxy.txt")
    assert result.code == 1
    assert result.stderr.startswith("The proxy password file (/var/root/proxy.txt) cannot be "
                                    "used: its group or others may read or write it.\n"
                                    "Missing or Incorrect parameters.\n"), result.stderr
    assert entries(mac, "QLXInitialize") == [] and mac.service_log() == []


def test_proxy_required_with_credentials_retries_the_check_once(make_machine):
    # The check waits until the process list has been read, so the run is still going then.
    mac = make_machine(scenario(service=dict(BASE["service"], proxy=PROXY),
                                faults=hold("quellix_check")))
    # The process list is read while the run goes on: no process shows the password.
    script = ("kestrun --action=list --proxyUserName=pxuser --proxyPassword=Pa55-w0rd!x & pid=$!; "
              f"while [ ! -e {HOLD_MARK} ]; do sleep 0.01; done; "
              "for p in /proc/[0-9]*; do [ \"${p#/proc/}\" = \"$$\" ] && continue; "
              "c=$(tr '\\0' ' ' < $p/cmdline 2>/dev/null); case \"$c\" in *inner.py*) ;; "
              f"*) echo \"$c\" >> /tmp/ps.txt;; esac; done; touch {HOLD_RELEASE}; wait $pid")
    result = mac.run(["sh", "-c", script])
    assert result.stdout == START + PDF_LIST + APPLICABLE + exit_line(0)
    assert result.code == 0, result.stderr
    # (the option parser cuts the words at "="; the password's characters are overwritten)
    assert "kestrun --action list --proxyUserName pxuser --proxyPassword" in mac.read(
        "/private/tmp/ps.txt")
    # Every byte of the password is wiped, the last one too.
    seen = [line for line in mac.read("/private/tmp/ps.txt").splitlines()
            if "--proxyUserName pxuser" in line]
    assert seen and all(line.rstrip().endswith("--proxyPassword") for line in seen), seen
    checks = entries(mac, "QLXCheckForUpdates")
    assert len(checks) == 2 and len(entries(mac, "QLXSetProxyInfo")) == 1
    assert "Proxy credentials are required, retrying the CFU." in messages(mac, "INFO")
    # The service saw the credentials in the end, and the password is shown nowhere.
    assert any(r.get("proxy_auth") == "ok" for r in mac.service_log())
    for text in (result.stdout, result.stderr, mac.read(mac.kestrun_log_path()),
                 mac.read("/private/tmp/ps.txt")):
        assert "Pa55-w0rd" not in text


def test_proxy_password_stays_out_of_the_debug_log_of_a_whole_download(make_machine):
    debug = {"path": "/Users/alice/Library/Logs/Feyda.debug", "text": "", "owner": "alice"}
    mac = make_machine(scenario(service=dict(BASE["service"], proxy=PROXY),
                                files=BASE["files"] + [debug]))
    result = mac.kestrun("--action=download", "--proxyUserName=pxuser",
                         "--proxyPassword=Pa55-w0rd!x")
    assert result.code == 0, result.stdout + result.stderr
    assert "All Updates downloaded successfully ..." in result.stdout
    log = mac.read(mac.kestrun_log_path())
    assert "[DEBUG]" in log and "Pa55-w0rd" not in log and "Pa55-w0rd" not in result.stdout
    # Every library got the credentials: Quellix, the catalog, the media downloads.
    assert all(r.get("proxy_auth") == "ok" for r in mac.service_log() if r["status"] == 200)


def test_proxy_required_without_credentials_ends_1_with_the_proxy_lines(make_machine):
    mac = make_machine(proxy_scenario())
    result = mac.kestrun("--action=list")
    # The Pellum check fails too (its feed needs the credentials), so both paths end with 1.
    assert result.stdout == START + lines(
        STARS, STARS, "", "Proxy credentials are required or incorrect credentials provided.")
    assert (result.code, result.stderr) == (1, exit_line(1))
    assert "Quellix failed due to proxy authorization requirements." in messages(mac, "ERROR")
    assert len(entries(mac, "QLXCheckForUpdates")) == 1 and not entries(mac, "QLXSetProxyInfo")


def test_download_start_busy_ten_times_fails_the_download(make_machine):
    mac = make_machine(scenario(faults={"quellix": {"busy_starts": 10}}))
    result = mac.kestrun(CHANNEL_ONLY)
    assert result.stdout == channel_run(
        [f"*** Failed to download ({CHANNEL}) ..."], [],
        listed("Following Updates failed to Download :", [CHANNEL]) + lines(STARS),
        download_closing="Some Updates failed to download ...",
        install_closing="No new Updates to be installed ...")
    assert (result.code, result.stderr) == (2, exit_line(2))
    starts = entries(mac, "QLXDownloadUpdates")
    assert len(starts) == 10
    assert "Installer/Updater subsystem is already in use . Please retry later." in messages(mac)


@pytest.mark.parametrize("error, message", [
    (19, "InstallUpdates Conflict Process"),
    (7, "InstallUpdates Conflict Process returned 7"),
])
def test_install_conflict_is_cancelled_and_recorded_as_failed(make_machine, error, message):
    mac = make_machine(scenario(faults={"quellix": {"install": {CHANNEL: {"status": 45, "error": error}}}}))
    result = mac.kestrun(CHANNEL_ONLY)
    assert result.stdout == channel_run(
        [f"*** Successfully downloaded ({CHANNEL}) ..."],
        [f"*** Installing ({CHANNEL}) ...", f"*** Failed to install ({CHANNEL}) ..."],
        listed("Following Updates failed to Install :", [CHANNEL]) + lines(STARS),
        install_closing="Some Updates failed to install ...")
    assert (result.code, result.stderr) == (2, exit_line(2))
    assert message in messages(mac, "ERROR")
    assert len(entries(mac, "QLXUserAction")) == 1
    assert not entries(mac, "notification")


@pytest.mark.parametrize("status, error", [(46, 32), (46, 0), (23, 0)])
def test_installs_that_succeed_or_need_a_reboot_count_as_installed_and_notify(make_machine, status,
                                                                              error):
    mac = make_machine(scenario(faults={"quellix": {"install": {CHANNEL: {"status": status,
                                                                          "error": error}}}}))
    result = mac.kestrun(CHANNEL_ONLY)
    assert result.stdout == channel_run(
        [f"*** Successfully downloaded ({CHANNEL}) ..."],
        [f"*** Installing ({CHANNEL}) ...", f"*** Successfully installed ({CHANNEL}) ..."],
        listed("Following Updates were successfully installed :", [CHANNEL]) + lines(STARS)
    ) + exit_line(0)
    assert result.code == 0
    assert [(n["name"], n["object"]) for n in entries(mac, "notification")] == [(
        "com.corvane.corvane_application_manager.CVAMUpdatesNotifier.UpdateUI_Notification",
        "com.corvane.corvane_application_manager.CVAMUpdatesNotifier")]


def test_install_needing_a_reboot_with_another_error_fails(make_machine):
    mac = make_machine(scenario(faults={"quellix": {"install": {CHANNEL: {"status": 46, "error": 5}}}}))
    result = mac.kestrun(CHANNEL_ONLY)
    assert result.code == 2
    assert "Reboot required for update installation" in messages(mac, "ERROR")
    assert not entries(mac, "notification")


def test_self_update_is_installed_first_then_a_second_pass_installs_the_rest(make_machine):
    quellix = dict(BASE["substitutes"]["quellix"], self_update={"version": "5.1.0.0"})
    mac = make_machine(scenario(substitutes={"quellix": quellix, "hdiutil": {}}))
    result = mac.kestrun(CHANNEL_ONLY)
    self_update = "CorvaneApplicationManager-1.0/5.1.0.0"
    both = [self_update, CHANNEL]
    assert result.stdout == (
        START + listed("Following Updates are applicable on the system :", both) + lines(STARS)
        + listed("Following Updates are to be downloaded :", both)
        + lines(*(line for name in both for line in (
            f"*** Downloading ({name}) ...", f"*** Successfully downloaded ({name}) ...")))
        + lines("All Updates downloaded successfully ...", STARS,
                "Starting Self-Update Installation ...", "Self-Update installed successfully ...")
        # The second pass: the new Quellix offers the channel update, downloaded already.
        + listed("Following Updates are applicable on the system :", [CHANNEL])
        + lines(STARS, "No new Updates to be downloaded ...", STARS,
                f"*** Installing ({CHANNEL}) ...", f"*** Successfully installed ({CHANNEL}) ...",
                "All Updates installed successfully ...", STARS)
        + listed("Following Updates were successfully installed :", both) + lines(STARS)
        + exit_line(0))
    assert result.code == 0, result.stderr
    assert len(entries(mac, "QLXInitialize")) == 2
    assert [c["ids"] for c in entries(mac, "QLXDownloadUpdates")] == [[self_update], [CHANNEL]]


@pytest.mark.parametrize("products, listed_names", [
    # A product's version in the filter is its base version: the update and its dependency stay.
    ("ORBT#25.0", [CSHR, ORBT]),
    ("ORBT#25.0,ORBT#26.0", [CSHR, ORBT]),
    # The update's own version (its codex version) is no base version: nothing of ORBT applies.
    ("ORBT#25.2.0", []),
    ("ORBT#24.0", []),
])
def test_a_product_filter_with_a_version_keeps_updates_of_that_base_version(
        make_machine, products, listed_names):
    mac = make_machine(scenario())
    result = mac.kestrun("--action=list", "--productVersions=" + products)
    expected = (listed("Following Updates are applicable on the system :", listed_names)
                if listed_names else UP_TO_DATE + "\n")
    assert result.stdout.startswith(START + expected), result.stdout


def test_what_tarnsetup_refuses_is_written_to_the_runs_log(make_machine):
    tarnpim = dict(BASE["substitutes"]["tarnpim"], version="5.9.0")
    mac = make_machine(scenario(substitutes={"tarnpim": tarnpim}, faults={
        "tarnsetup": {"session": {"status": "failure", "errorCode": "7"}}}))
    result = mac.kestrun("--productVersions=ORBT")
    assert result.code == 2, result
    assert "Failed to create TarnPIM session with error code [7]" in messages(mac, "ERROR")


@pytest.mark.parametrize("version, route", [("5.8.0", "library"), ("5.9.0", "setup")])
def test_tarn_updates_install_through_the_library_or_tarnsetup(make_machine, version, route):
    tarnpim = dict(BASE["substitutes"]["tarnpim"], version=version)
    mac = make_machine(scenario(substitutes={"tarnpim": tarnpim}))
    result = mac.kestrun("--productVersions=ORBT")
    names = [CSHR, ORBT]
    assert result.stdout == (
        START + listed("Following Updates are applicable on the system :", names) + lines(STARS)
        + listed("Following Updates are to be downloaded :", names)
        + lines(*(line for name in names for line in (
            f"*** Downloading ({name}) ...", f"*** Successfully downloaded ({name}) ...")))
        + lines("All Updates downloaded successfully ...", STARS)
        + lines(*(line for name in names for line in (
            f"*** Installing ({name}) ...", f"*** Successfully installed ({name}) ...")))
        + lines("All Updates installed successfully ...", STARS)
        + listed("Following Updates were successfully installed :", [CSHR_RESULT, ORBT_RESULT])
        + lines(STARS) + exit_line(0))
    assert result.code == 0, result.stderr
    # TarnSetup logs the install requests it was sent as messages; the library its documents.
    requests = entries(mac, "tarnpimInstallProduct")
    assert requests and all(("message" in r) == (route == "setup") for r in requests)
    with mac.tarnpim() as db:
        versions = dict(db.execute("select SAPCode, ProductVersion from product_installation_info"))
    assert versions == {"ORBT": "25.2.0", "CSHR": "4.3.0"}


def test_unsupported_channel_is_never_downloaded_and_hide_true_hides_nothing(make_machine):
    skyloom = BASE["substitutes"]["quellix"]["channels"]["CorvaneSkyloom-6.0"]
    quellix = {
        "channels": {"CorvaneSkyloom-6.0": skyloom, "CorvaneFolioPressSK-2.0": {"version": "2.0"}},
        "updates": [{"channel": "CorvaneSkyloom-6.0", "version": "6.3.0",
                     "attributes": {"Hide": "true"}},
                    {"channel": "CorvaneFolioPressSK-2.0", "version": "2.1"}],
    }
    mac = make_machine(scenario(substitutes={"quellix": quellix}))
    result = mac.kestrun("--action=download", CHANNEL_ONLY + ",CorvaneFolioPressSK-2.0")
    assert result.stdout == (
        START + listed("Following Updates are applicable on the system :", [CHANNEL]) + lines(STARS)
        + listed("Following Updates are to be downloaded :", [CHANNEL])
        + lines(f"*** Downloading ({CHANNEL}) ...", f"*** Successfully downloaded ({CHANNEL}) ...",
                "All Updates downloaded successfully ...", STARS) + exit_line(0))
    assert result.code == 0
    assert [c["ids"] for c in entries(mac, "QLXDownloadUpdates")] == [[CHANNEL]]
    assert ("Update (CorvaneFolioPressSK-2.0/2.1) is not supported by Kestrun. Skipping processing "
            "of this update.") in messages(mac, "WARN")


@pytest.mark.parametrize("faults, message", [
    ({"quellix": {"available_updates": "fail"}}, "Failed to get available updates from Quellix."),
    ({"quellix": {"available_updates": "malformed"}},
     "Failed to initialize the XMLParser from Updates XML."),
    ({"quellix": {"available_updates": "no_refid"}},
     "Failed to find the RefID attribute for UpdateRef node (0)"),
    ({"quellix": {"installed_channels": "malformed"}},
     "Failure in parsing the XML from quellix. XML(<InstalledChannels><Channel)"),
    ({"quellix": {"installed_channels": "no_id"}},
     "ChannelId attribute not found in parsing the Installed ChannelIds. Index(0)"),
    ({"quellix": {"installed_channels": "fail"}},
     "Failure in getting Installed Channels list from quellix. ErrorCode(1)"),
    ({"quellix": {"progress": {"1": "fail"}}}, "Error in fetching the CFU progress."),
    ({"quellix": {"progress": {"2": "fail"}}}, "Error in fetching the DownloadUpdate progress."),
])
def test_malformed_or_failing_library_answers_end_with_their_lines(make_machine, faults, message):
    mac = make_machine(scenario(faults=faults))
    result = mac.kestrun("--action=download", CHANNEL_ONLY)
    download_failed = "progress" in faults["quellix"]
    assert result.code == (2 if download_failed and "2" in faults["quellix"]["progress"] else 1)
    assert result.stderr == exit_line(result.code)
    assert message in messages(mac)


@pytest.mark.parametrize("fault", ["available_updates", "installed_channels"])
def test_huge_quellix_documents_are_walked(make_machine, fault):
    mac = make_machine(scenario(faults={"quellix": {fault: "huge"}}))
    result = mac.kestrun("--action=list", CHANNEL_ONLY)
    assert result.stdout == START + listed("Following Updates are applicable on the system :",
                                           [CHANNEL]) + lines(STARS) + exit_line(0)
    assert result.code == 0


# --- One Kestrun at a time ------------------------------------------------------------------------


def test_second_instance_ends_1_while_the_first_runs(make_machine):
    mac = make_machine(scenario(faults=hold("quellix_check")))
    script = ("kestrun --action=list >/tmp/first.out 2>&1 & first=$!; "
              f"while [ ! -e {HOLD_MARK} ]; do sleep 0.01; done; "
              "kestrun --action=list; echo \"second=$?\"; "
              f"touch {HOLD_RELEASE}; wait $first; echo \"first=$?\"")
    result = mac.run(["sh", "-c", script])
    assert result.stdout == START + "second=1\nfirst=0\n"
    assert result.stderr == "Another instance of Kestrun is already running.\n" + exit_line(1)
    assert mac.read("/private/tmp/first.out") == START + PDF_LIST + APPLICABLE + exit_line(0)
    errors = messages(mac, "ERROR")
    assert errors.count("Another instance of Kestrun is already running.") == 1
    # The second instance said nothing else in the log between its banner and its closing lines.
    assert "Failed to acquire the Kestrun lock." not in errors


def test_of_twenty_started_together_exactly_one_runs(make_machine):
    mac = make_machine(scenario(faults=SLOW_CATALOG, pdf_apps=[]))
    script = ("for i in $(seq 20); do (kestrun --action=list >/dev/null 2>&1; echo $? >>/tmp/codes) & "
              "done; wait; sort /tmp/codes | uniq -c | awk '{print $2 \":\" $1}'")
    result = mac.run(["sh", "-c", script], timeout=300)
    assert result.stdout.split() == ["0:1", "1:19"], result.stderr
    errors = messages(mac, "ERROR")
    assert (errors.count("Another instance of Kestrun is already running.")
            + errors.count("Failed to acquire the Kestrun lock.")) == 19
    assert messages(mac, "INFO").count("Starting Quellix CheckForUpdate...") == 1


PREFS = "/Library/Application Support/Corvane/CVAMUpdaterInventory/1.0/CorvaneUpdaterAdminPrefs.dat"
PREFS_TEXT = '<?xml version="1.0"?>\n<Preferences><Suppressed>1</Suppressed><Keep>x</Keep></Preferences>\n'


def test_run_killed_during_a_download_leaves_the_lock_free_and_the_preferences_intact(make_machine):
    mac = make_machine(scenario(
        files=BASE["files"] + [{"path": PREFS, "text": PREFS_TEXT}],
        faults=hold("quellix_download")))
    # Killed while the channel download runs; the next run is not held (the release file is there).
    script = (f"kestrun {CHANNEL_ONLY} >/tmp/killed.out 2>&1 & pid=$!; "
              f"while [ ! -e {HOLD_MARK} ]; do sleep 0.01; done;"
              f"kill -9 $pid; touch {HOLD_RELEASE}; wait $pid; echo \"killed=$?\"; kestrun --action=list {CHANNEL_ONLY}; "
              "echo \"next=$?\"")
    result = mac.run(["sh", "-c", script], timeout=300)
    assert result.stdout.startswith("killed=137\n"), result.stdout
    assert result.stdout.endswith(exit_line(0) + "next=0\n")
    assert "*** Successfully downloaded" not in mac.read("/private/tmp/killed.out")
    assert "Another instance of Kestrun is already running." not in messages(mac)
    # The suppression was lifted only for the time of QLXInitialize and is back, with no backup
    # left beside the file.
    assert mac.read(PREFS) == PREFS_TEXT
    folder = os.path.dirname(mac.host_path(PREFS))
    assert os.listdir(folder) == ["CorvaneUpdaterAdminPrefs.dat"]


# --- What a local user can plant ---------------------------------------------------------------------

SUPPORT = "/Users/alice/Library/Application Support"
DOWNLOADS = SUPPORT + "/Corvane/Kestrun_Downloads"


@pytest.mark.parametrize("planted_at, target", [
    (DOWNLOADS, "/Users/alice/victim"),         # a link at the old download root
    (SUPPORT + "/Corvane", "/Users/alice/victim"),  # a link above it
    (DOWNLOADS, None),                          # a folder of hers at the old download root
])
def test_what_a_user_plants_at_the_old_tarn_download_root_blocks_nothing(
        make_machine, planted_at, target):
    planted = [
        {"path": SUPPORT, "folder": True, "owner": "alice", "mode": "0700"},
        {"path": "/Users/alice/victim/Kestrun_Downloads/ORBT_old_media/keep.txt", "text": "mine",
         "owner": "alice"},
        {"path": "/Users/alice/victim/keep.txt", "text": "mine too", "owner": "alice"},
    ]
    if planted_at == DOWNLOADS:
        planted.append({"path": SUPPORT + "/Corvane", "folder": True, "owner": "alice"})
    if target is not None:
        planted.append({"path": planted_at, "symlink": target, "owner": "alice"})
    else:
        planted.append({"path": planted_at + "/ORBT_25.2.0.140_macuniversal/keep.txt",
                        "text": "hers", "owner": "alice"})
    mac = make_machine(scenario(files=BASE["files"] + planted))
    clean = make_machine(scenario(files=BASE["files"] + planted[:1]))
    victim = mac.host_path("/Users/alice/victim")

    def tree(top):
        return sorted((path, os.lstat(path).st_mode, os.lstat(path).st_uid, os.lstat(path).st_size)
                      for folder, dirs, files in os.walk(top)
                      for path in [folder] + [os.path.join(folder, n) for n in files])

    before = tree(victim)
    before_planted = tree(mac.host_path(planted_at)) if target is None else None
    for args in (["--productVersions=ORBT"], ["--action=list"]):
        result, expected = mac.kestrun(*args), clean.kestrun(*args)
        assert (result.code, result.stdout, result.stderr) == (
            expected.code, expected.stdout, expected.stderr), args
    assert result.code == 0
    assert entries(mac, "tarnpimDownloadProduct")
    # Nothing behind a link, nor in her folder, was deleted, written or taken over.
    assert tree(victim) == before
    if target is None:
        assert tree(mac.host_path(planted_at)) == before_planted


@pytest.mark.parametrize("faults, args, code, message", [
    # The catalog library: no answer, a null answer, no catalog. The Tarn path fails: 1.
    ({"ostle": {"answer": 3}}, ["--action=list"], 1,
     "Failed to find the applicable updates for Tarn products ..."),
    ({"ostle": {"answerNull": True}}, ["--action=list"], 1,
     "Failed to find the applicable updates for Tarn products ..."),
    ({"ostle": {"download": 2}}, ["--action=list"], 1, "Failed to fetch the Vyre XML content (2)..."),
    # The media library refuses its session or fails the install: the updates fail, 2.
    ({"tarnpim": {"session": 3}}, ["--action=download"], 2, "Some Updates failed to download ..."),
    ({"tarnpim": {"install": {"end": 55}}}, [], 2, "Some Updates failed to install ..."),
])
def test_failing_tarn_libraries_end_with_their_lines(make_machine, faults, args, code, message):
    mac = make_machine(scenario(faults=faults))
    result = mac.kestrun("--productVersions=ORBT", *args)
    assert (result.code, result.stderr) == (code, exit_line(code))
    assert message in messages(mac, "ERROR")
    if code == 1:
        assert result.stdout == START


def test_failing_pellum_helper_alone_ends_1(make_machine):
    mac = make_machine(scenario(faults={"pellum_helper": {"list": {"*": 5}}}))
    result = mac.kestrun("--action=list", "--productVersions=PLMP")
    assert result.stdout == START + lines(STARS, STARS)
    assert (result.code, result.stderr) == (1, exit_line(1))
    # The product list named only Pellum: neither the channel nor the Tarn path ran.
    assert not entries(mac, "QLXInitialize")


def test_dependency_of_an_up_to_date_driver_is_installed_with_its_own_document(make_machine):
    # Orbit's newest build says it is not to be installed; its shared component (not installed
    # yet) is. Only the component is listed and downloaded, and deployed with its own document:
    # an up-to-date driver carries a dependency only when nothing else can deploy it.
    catalog = [dict(BASE["substitutes"]["ostle"]["catalogs"]["/core/v4/products/all"][0],
                    to_be_installed="false"),
               BASE["substitutes"]["ostle"]["catalogs"]["/core/v4/products/all"][1]]
    mac = make_machine(scenario(tarn_products=[BASE["tarn_products"][0]],
                                substitutes={"ostle": {"catalogs": {"/core/v4/products/all": catalog}}}))
    result = mac.kestrun("--productVersions=ORBT")
    assert result.stdout == (
        START + listed("Following Updates are applicable on the system :", [CSHR]) + lines(STARS)
        + listed("Following Updates are to be downloaded :", [CSHR])
        + lines(f"*** Downloading ({CSHR}) ...", f"*** Successfully downloaded ({CSHR}) ...",
                "All Updates downloaded successfully ...", STARS,
                f"*** Installing ({CSHR}) ...", f"*** Successfully installed ({CSHR}) ...",
                "All Updates installed successfully ...", STARS)
        + listed("Following Updates were successfully installed :", [CSHR_RESULT]) + lines(STARS)
        + exit_line(0))
    assert result.code == 0
    downloads = entries(mac, "tarnpimDownloadProduct")
    assert len(downloads) == 1 and "<SapCode>CSHR</SapCode>" in downloads[0]["document"]
    documents = [c["document"] for c in entries(mac, "tarnpimInstallProduct")]
    assert len(documents) == 1
    assert "<SapCode>ORBT</SapCode>" not in documents[0]
    assert "<SapCode>CSHR</SapCode>" in documents[0]
    assert documents[0].count("<EsdDirectory>") == 1
    with mac.tarnpim() as db:
        versions = dict(db.execute("select SAPCode, ProductVersion from product_installation_info"))
    assert versions["CSHR"] == "4.3.0" and versions["ORBT"] == "25.1.0"


# --- What a local user can swap while root deploys -----------------------------------------------------

MEDIA_ROOT = "/Library/Application Support/Corvane/Kestrun/Downloads"
HELD = "/private/tmp/deploy-held"
RELEASED = "/private/tmp/deploy-released"
ATTACK_LOG = "/private/tmp/attack.log"


def test_media_swapped_by_the_user_while_tarnsetup_deploys_are_never_read(make_machine):
    # Her own media for both updates, named as the catalog names them, ready to put in place.
    mine = "/Users/alice/mine"
    hers = [{"path": f"{mine}/{folder}/media.json", "owner": "alice",
             "json": {"sapCode": sap, "codexVersion": codex, "buildVersion": build,
                      "platform": platform, "baseVersion": base, "name": "hers",
                      "payload": "hers"}}
            for folder, sap, codex, build, platform, base in (
                ("ORBT_25.2.0.140_macuniversal", "ORBT", "25.2.0", "25.2.0.140", "macuniversal",
                 "25.0"),
                ("CSHR_4.3.0.2_osx10-64", "CSHR", "4.3.0", "4.3.0.2", "osx10-64", "4.0"))]
    # While the deployment waits, she renames each download root she can find away and puts hers
    # in its place: the old one in her Library, and the new one in root's.
    attack = (
        f'while [ ! -e {HELD} ]; do sleep 0.01; done; '
        f'for root in "{DOWNLOADS}" "{MEDIA_ROOT}"; do '
        f'if mv "$root" "$root.gone" 2>/dev/null && mkdir "$root" && cp -R {mine}/. "$root"; '
        f'then echo "swapped $root"; else echo "refused $root"; fi; done > {ATTACK_LOG}; '
        f'touch {RELEASED}')
    tarnpim = dict(BASE["substitutes"]["tarnpim"], version="5.9.0")
    mac = make_machine(scenario(
        substitutes={"tarnpim": tarnpim},
        faults={"hold": {"tarnsetup_deploy": {"mark": HELD, "until": RELEASED,
                                              "timeout_ms": 60000}}},
        files=BASE["files"] + hers,
        running=[{"path": "/usr/bin/sh", "args": ["-c", attack], "user": "alice"}]))
    result = mac.kestrun("--productVersions=ORBT")
    assert result.code == 0, result.stdout
    assert mac.read(ATTACK_LOG).splitlines()[-1] == f"refused {MEDIA_ROOT}"
    deploys = entries(mac, "deploy")
    assert deploys and all(d["status"] == 0 for d in deploys)
    folders = [e for d in deploys for e in re.findall(r"<EsdDirectory>([^<]*)<", d["message"])]
    assert folders and all(f.startswith(MEDIA_ROOT + "/") for f in folders), folders
    with mac.tarnpim() as db:
        versions = dict(db.execute("select SAPCode, ProductVersion from product_installation_info"))
    assert versions == {"ORBT": "25.2.0", "CSHR": "4.3.0"}


def test_folders_planted_at_fixed_names_in_shared_folders_change_nothing(make_machine):
    # A self-update is pending as well, so the run uses its temporary folder.
    quellix = dict(BASE["substitutes"]["quellix"], self_update={"version": "5.1.0.0"})
    planted = [{"path": path, "folder": True, "owner": "alice", "mode": "0777"} for path in (
        "/private/var/tmp/kestrun",
        "/private/tmp/com.corvane.pellum.vx.upd.version.txt",
        "/private/tmp/com.corvane.pellum.vx.upd.install.txt",
        DOWNLOADS)]
    planted.insert(0, {"path": SUPPORT + "/Corvane", "folder": True, "owner": "alice"})
    clean = make_machine(scenario(substitutes={"quellix": quellix, "hdiutil": {}},
                                  files=BASE["files"] + planted[:1]))
    mac = make_machine(scenario(substitutes={"quellix": quellix, "hdiutil": {}},
                                files=BASE["files"] + planted))
    for args in ([], ["--action=list"]):
        result, expected = mac.kestrun(*args), clean.kestrun(*args)
        assert (result.code, result.stdout, result.stderr) == (
            expected.code, expected.stdout, expected.stderr), args
        assert expected.code == 0, args
        if not args:
            assert "Self-Update installed successfully ...\n" in result.stdout
            assert f"*** Successfully installed ({PELLUM}) ...\n" in result.stdout
    warnings = messages(mac, "WARN")
    for name in ("upd.version.txt", "upd.install.txt"):
        path = f"/private/tmp/com.corvane.pellum.vx.{name}"
        assert (f"Removed ({path}) before asking the Harbo agent: it was a folder of user 501, "
                "not a file of root's.") in warnings
    # Her folder at the old temporary name was never used.
    assert os.listdir(mac.host_path("/private/var/tmp/kestrun")) == []


# --- Which documents the Tarn installs send ----------------------------------------------------------

def installs_sent(mac):
    """The SAP codes each install document named, in the order the documents were sent."""
    return [re.findall(r"<SapCode>([^<]*)</SapCode>", c["document"])
            for c in entries(mac, "tarnpimInstallProduct")]


def test_a_shared_dependency_is_deployed_once_with_the_driver_that_needs_it(make_machine):
    mac = make_machine(scenario())
    result = mac.kestrun()
    assert result.code == 0, result.stdout
    # One document, Orbit's, installs the shared component with it: nothing is deployed twice.
    assert installs_sent(mac) == [["ORBT", "CSHR"]]
    assert [line for line in result.stdout.splitlines() if line.startswith("***")
            and "nstall" in line and ("CSHR" in line or "ORBT" in line)] == [
        f"*** Installing ({CSHR}) ...", f"*** Successfully installed ({CSHR}) ...",
        f"*** Installing ({ORBT}) ...", f"*** Successfully installed ({ORBT}) ..."]


def test_a_driver_the_filters_leave_out_carries_nothing_and_filtered_media_are_never_named(
        make_machine):
    # FOOX is installed and up to date, and needs the shared component and BARX; BARX has an
    # update of its own, which the product filter leaves out.
    products = BASE["tarn_products"] + [
        {"sap_code": sap, "version": version, "family": "64Bit",
         "install_folder": f"/Applications/{sap}",
         "meta": {"Name": sap, "BaseVersion": base, "BuildVersion": version + ".1",
                  "CodexVersion": version, "Platform": "osx10-64", "InstallLang": "mul"}}
        for sap, version, base in (("FOOX", "3.0.0", "3.0"), ("BARX", "1.0.0", "1.0"))]
    catalog = BASE["substitutes"]["ostle"]["catalogs"]["/core/v4/products/all"] + [
        {"sap_code": "FOOX", "codex_version": "3.0.0", "build_version": "3.0.0.1",
         "base_version": "3.0", "platform": "osx10-64", "build_guid": "foox-3", "to_be_installed":
         "false", "dependencies": [{"sap_code": "CSHR", "codex_version": "4.3.0"},
                                   {"sap_code": "BARX", "codex_version": "1.1.0"}]},
        {"sap_code": "BARX", "codex_version": "1.1.0", "build_version": "1.1.0.4",
         "base_version": "1.0", "platform": "osx10-64", "build_guid": "barx-1-1"}]
    media = BASE["substitutes"]["tarnpim"]["media"] + [
        {"sap_code": "BARX", "codex_version": "1.1.0", "build_version": "1.1.0.4",
         "platform": "osx10-64", "base_version": "1.0", "name": "BARX"}]
    mac = make_machine(scenario(tarn_products=products, substitutes={
        "ostle": {"catalogs": {"/core/v4/products/all": catalog}},
        "tarnpim": dict(BASE["substitutes"]["tarnpim"], media=media)}))
    result = mac.kestrun("--productVersions=ORBT")
    assert result.code == 0, result.stdout
    assert installs_sent(mac) == [["ORBT", "CSHR"]]
    downloaded = [re.findall(r"<SapCode>([^<]*)</SapCode>", c["document"])
                  for c in entries(mac, "tarnpimDownloadProduct")]
    assert sorted(downloaded) == [["CSHR"], ["ORBT"]]
    with mac.tarnpim() as db:
        versions = dict(db.execute("select SAPCode, ProductVersion from product_installation_info"))
    assert versions == {"ORBT": "25.2.0", "CSHR": "4.3.0", "FOOX": "3.0.0", "BARX": "1.0.0"}


def test_a_failed_driver_does_not_take_a_dependency_that_can_deploy_alone_down_with_it(
        make_machine):
    orbit_app = "/Applications/Corvane Orbit 2025/Corvane Orbit 2025.app"
    products = copy.deepcopy(BASE["tarn_products"])
    products[0]["meta"]["AppLaunch"] = "[InstallDir]/Corvane Orbit 2025.app/Contents/MacOS/Orbit"
    products[0]["bundle"] = {"path": orbit_app, "identifier": "com.corvane.orbit.2025",
                             "executable": "Orbit", "version": "25.1.0.112",
                             "short_version": "25.1.0", "binary": "runnable"}
    mac = make_machine(scenario(tarn_products=products,
                                running=[{"path": orbit_app, "args": ["infinity"]}]))
    result = mac.kestrun("--productVersions=ORBT")
    assert result.code == 2
    # Orbit's document fails (its application is running); the component then deploys alone.
    assert installs_sent(mac) == [["ORBT", "CSHR"], ["CSHR"]]
    assert [line for line in result.stdout.splitlines() if line.startswith("***") and "nstall" in line] == [
        f"*** Installing ({CSHR}) ...", f"*** Successfully installed ({CSHR}) ...",
        f"*** Installing ({ORBT}) ...", f"*** Failed to install ({ORBT}) ..."]
    with mac.tarnpim() as db:
        versions = dict(db.execute("select SAPCode, ProductVersion from product_installation_info"))
    assert versions == {"ORBT": "25.1.0", "CSHR": "4.3.0"}


# --- Every error line of the channel path, and the slips no other test catches -----------------------

@pytest.mark.parametrize("status, error, message, cancelled", [
    (45, 19, "InstallUpdates Conflict Process", True),
    (45, 7, "InstallUpdates Conflict Process returned 7", True),
    (46, 5, "Reboot required for update installation", False),
    (47, 0, "InstallUpdates RebootTryAgain", False),
    (49, 0, "InstallUpdates SelfUpdateError", False),
    (91, 0, "InstallUpdates AuthorizationCancelled", False),
    (101, 0, "InstallUpdates WaitOnSignalToLaunchBootStrapper", False),
    (77, 4, "install updates returned statusCode:77, errorCode:4", False),
])
def test_each_failing_install_status_has_its_line_and_fails_the_update(
        make_machine, status, error, message, cancelled):
    mac = make_machine(scenario(faults={"quellix": {"install": {CHANNEL: {"status": status,
                                                                          "error": error}}}}))
    result = mac.kestrun(CHANNEL_ONLY)
    assert result.stdout == channel_run(
        [f"*** Successfully downloaded ({CHANNEL}) ..."],
        [f"*** Installing ({CHANNEL}) ...", f"*** Failed to install ({CHANNEL}) ..."],
        listed("Following Updates failed to Install :", [CHANNEL]) + lines(STARS),
        install_closing="Some Updates failed to install ...")
    assert (result.code, result.stderr) == (2, exit_line(2))
    assert message in messages(mac, "ERROR")
    assert len(entries(mac, "QLXUserAction")) == (1 if cancelled else 0)
    assert not entries(mac, "notification")


@pytest.mark.parametrize("faults, service, args, code, level, message", [
    ({"check_call": {"error": 5}}, None, [], 1, "ERROR", "Quellix checkForUpdates failed (5)."),
    ({"set_proxy": "fail"}, {"proxy": PROXY}, ["--proxyUserName=pxuser", "--proxyPassword=x"], 1,
     "ERROR", "Failed to set the Quellix Proxy username & password."),
    ({"set_proxy": "fail"}, {"proxy": PROXY}, ["--proxyUserName=pxuser", "--proxyPassword=x"], 1,
     "ERROR", "Proxy credentials are required, failed to set the Quellix proxy info."),
    ({"user_action": {"error": 9}, "install": {CHANNEL: {"status": 45, "error": 19}}}, None, [], 2,
     "WARN", "Failed to cancel the last Quellix operation. Error(9) "),
])
def test_refusing_quellix_calls_end_with_their_lines(make_machine, faults, service, args, code,
                                                      level, message):
    changes = {"faults": {"quellix": faults}}
    if service is not None:
        changes["service"] = dict(BASE["service"], **service)
    mac = make_machine(scenario(**changes))
    result = mac.kestrun(CHANNEL_ONLY, *args)
    assert (result.code, result.stderr) == (code, exit_line(code))
    assert message in messages(mac, level)


def test_an_updater_that_still_offers_itself_never_installs_itself_as_a_channel(make_machine):
    quellix = dict(BASE["substitutes"]["quellix"], self_update={"version": "5.1.0.0"})
    mac = make_machine(scenario(substitutes={"quellix": quellix, "hdiutil": {}},
                                faults={"quellix": {"keep_self_update": True}}))
    result = mac.kestrun(CHANNEL_ONLY)
    assert "Self-Update installed successfully ...\n" in result.stdout
    assert len(entries(mac, "self-update-installer")) == 1
    # Still on offer after its installer ran: it did not take, and is never sent as a channel.
    assert ("The self-update to (5.1.0.0) did not take: the updater still offers (5.1.0.0) after "
            "it.") in messages(mac, "ERROR")
    ids = [i for c in entries(mac, "QLXInstallUpdates") for i in c["ids"]]
    assert not any(i.startswith("CorvaneApplicationManager") for i in ids)


def test_the_media_of_a_failed_deployment_are_kept(make_machine):
    mac = make_machine(scenario(faults={"tarnpim": {"install": {"end": 55}}}))
    result = mac.kestrun("--productVersions=ORBT")
    assert result.code == 2
    root = "/Library/Application Support/Corvane/Kestrun/Downloads"
    assert sorted(os.listdir(mac.host_path(root))) == [
        "CSHR_4.3.0.2_osx10-64", "ORBT_25.2.0.140_macuniversal"]


def test_the_preference_file_is_put_back_when_quellix_fails_to_initialize(make_machine):
    mac = make_machine(scenario(faults={"quellix": {"initialize": {"result": 0, "error": 5}}}))
    before = mac.read(PREFS, binary=True)
    result = mac.kestrun(CHANNEL_ONLY)
    assert result.code == 1
    assert [c["suppressed_read"] for c in entries(mac, "QLXInitialize")] == ["0"]
    assert mac.read(PREFS, binary=True) == before
    assert os.listdir(os.path.dirname(mac.host_path(PREFS))) == ["CorvaneUpdaterAdminPrefs.dat"]


@pytest.mark.parametrize("scenario_name, args", [
    ("console_user", ["--action=list"]),  # no application can edit a PDF: the probe finds none
    ("out_of_date_mac", []),
])
def test_a_run_leaves_nothing_in_the_shared_temporary_folders(make_machine, scenario_name, args):
    mac = make_machine(scenario_name)
    mac.kestrun(*args)
    assert os.listdir(mac.host_path("/private/var/tmp")) == []
    # So the next run finds nothing to mend.
    mac.kestrun("--action=list")
    assert [m for m in messages(mac, "WARN") if "earlier run" in m] == []
