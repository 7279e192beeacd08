"""The Pellum/Lectra path on a simulated Mac with the substitute PellumUpdateHelper library and
Harbo agent: through kestrun itself, and through a program that runs only this path of an update
run with the Kestrunner's own operations (tests/unit/harbo/fixtures/pellum_path, mounted where
kestrun is), so that the other paths' outcomes do not mix in."""

import json
import os
import plistlib
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(REPO, "build", "default", "tests", "unit", "harbo", "fixtures", "pellum_path",
                      "pellum_path")
STARS = "*" * 50
PELLUM = "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app"
AGENT = "/Library/Application Support/Corvane/HarboVX/Application/Pellum Updater.app"
LIBRARY = "/Library/Application Support/Corvane/HarboVX/Application/PellumUpdateHelperLib.dylib"
FAULTS = "/private/var/macsim/faults.json"
PELLUM_IDS = ["com.corvane.pellum.vx", "com.corvane.pellum.2015",
              "com.corvane.pellum.servicesupdater.vx", "com.corvane.pellum.servicesupdater.2015"]
LECTRA_IDS = [i.replace("pellum", "lectra") for i in PELLUM_IDS]

# A local user (uid 501) who keeps planting files at the given paths, from before the run on:
# "file" a file of its own with a fake version, "link" a link to a file of root's.
PLANTER = """
import os, sys, time
kind, paths = sys.argv[1], sys.argv[2:]
while True:
    for path in paths:
        try:
            if kind == "link":
                os.symlink("/etc/hostname", path)

            else:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.write(fd, b"99.9 fake\\x1b[2J")
                os.close(fd)
        except OSError:
            pass
    time.sleep(0.02)
"""


@pytest.fixture(scope="module", autouse=True)
def driver():
    if not os.path.isfile(DRIVER):
        pytest.fail(f"{DRIVER} is missing: build the default preset first")


def run_path(machine, *args, timeout=120):
    return machine.run(["/usr/local/bin/kestrun", *args], kestrun=DRIVER, timeout=timeout)


def helper_calls(machine):
    return [c for c in machine.calls() if c.get("entry") != "harbo_agent"]


def path_errors(machine):
    """The ERROR messages of the run's Pellum path (the Kestrunner's tear-down of the Tarn
    wrappers, which this path never loads, is not part of it)."""
    return [m for m in machine.kestrun_log().messages("ERROR") if "TarnPIM" not in m]


def set_faults(machine, faults):
    with open(machine.host_path(FAULTS), "w", encoding="utf-8") as f:
        json.dump(faults, f)


def bundle_version(machine, bundle):
    return plistlib.loads(machine.read(bundle + "/Contents/Info.plist", binary=True))["CFBundleVersion"]


def planter(user, kind, *paths):
    return {"path": "/usr/bin/python3", "user": user, "args": ["-c", PLANTER, kind, *paths]}


@pytest.mark.scenario("pellum_lectra")
def test_list_asks_the_agents_helper_then_each_product_with_the_credentials(machine):
    result = run_path(machine, "list", "--lectra", "--proxy", "proxy-user", "s3cret pass")
    assert (result.code, result.stderr) == (0, "")
    assert result.stdout == (
        f"{STARS}\n"
        "Following Pellum/Lectra updates are applicable on the system : \n"
        "\t\t(CorvaneHarboVXHelper/4.2.0)\n"
        "\t\t(CorvaneLectraVX-15.0/23.008.20480)\n"
        "\t\t(CorvanePellumVX-15.0/23.008.20480)\n"
        f"{STARS}\n"
    )
    calls = helper_calls(machine)
    assert [c["bundle_id"] for c in calls] == ["com.corvane.HarboVXHelper", *PELLUM_IDS, *LECTRA_IDS]
    assert {(c["entry"], c["action"], c["proxy_user"], c["proxy_password"]) for c in calls} == {
        ("CFUViaKSRWithProxySupport", "list", "proxy-user", "s3cret pass")}
    # The helper fetched the feed from the service through the signed redirection.
    assert any(r["path"] == "/harbo/vx/feed.json" for r in machine.service_log())
    log = machine.kestrun_log()
    assert "PellumUpdateHelper library initialized successfully" in log.messages("INFO")
    assert ("Harbo CheckForUpdates completed successfully for (com.corvane.pellum.vx) and updates "
            "are found available") in log.messages("INFO")
    assert not any("s3cret" in r.message for r in log.records)
    # Nothing of the exchange is left behind.
    assert not [n for n in os.listdir(machine.host_path("/private/tmp")) if ".upd." in n]


@pytest.mark.scenario("pellum_lectra", substitutes={"pellum_helper": {"interface": "older"},
                                                     "harbo_agent": {}})
def test_older_helper_interface_gets_no_credentials(machine):
    result = run_path(machine, "list", "--lectra", "--no-pellum", "--lectra-version", "20.0",
                      "--proxy", "proxy-user", "s3cret")
    assert result.code == 0
    assert result.stdout.splitlines()[1:4] == [
        "Following Pellum/Lectra updates are applicable on the system : ",
        "\t\t(CorvaneHarboVXHelper/4.2.0)",
        "\t\t(CorvaneLectraVX-20.0/23.008.20480)",
    ]
    calls = helper_calls(machine)
    # The "2015" identifiers follow the version 20.0.
    assert [c["bundle_id"] for c in calls] == [
        "com.corvane.HarboVXHelper", "com.corvane.lectra.vx", "com.corvane.lectra.2020",
        "com.corvane.lectra.servicesupdater.vx", "com.corvane.lectra.servicesupdater.2020"]
    assert all(c["entry"] == "CheckUpdatesForProductViaKSR" and "proxy_user" not in c
               and "proxy_password" not in c for c in calls)
    assert (f"Looks like PellumUpdateHelper library at ({LIBRARY}) is not updated. Checking for "
            "older interface.") in machine.kestrun_log().messages("INFO")


@pytest.mark.scenario("pellum_lectra")
def test_list_failure_codes_fail_the_check_and_only_101_is_silent(machine):
    for code in (100, 101, 102, 103, 104, 105):
        set_faults(machine, {"pellum_helper": {"list": {"com.corvane.pellum.2015": code}}})
        if machine.exists(machine.kestrun_log_path()):
            os.unlink(machine.host_path(machine.kestrun_log_path()))
        result = run_path(machine, "list")
        assert result.code == 1, code
        # The check ends at the failing identifier; nothing is listed.
        assert result.stdout == f"{STARS}\n{STARS}\n", code
        assert [c["bundle_id"] for c in helper_calls(machine)][-2:] == [
            "com.corvane.pellum.vx", "com.corvane.pellum.2015"], code
        errors = path_errors(machine)
        if code == 101:
            assert errors == []
        else:
            assert errors == [
                f"Harbo CheckForUpdates failed for (com.corvane.pellum.2015) ErrorCode=({code})."]


@pytest.mark.scenario("pellum_lectra")
def test_kestrun_lists_lectra_at_the_version_given(machine):
    # The real update run: only Lectra is asked for, at 20.0, so only its path runs.
    result = machine.kestrun("--action=list", "--productVersions=LCT#20.0",
                             "--proxyUserName=proxy-user", "--proxyPassword=s3cret")
    assert (result.code, result.stderr) == (0, "")
    assert result.stdout == (
        "Kestrun version is : 3.1.0.3\n"
        "Starting the Kestrun...\n"
        "\n"
        f"{STARS}\n"
        "Following Pellum/Lectra updates are applicable on the system : \n"
        "\t\t(CorvaneHarboVXHelper/4.2.0)\n"
        "\t\t(CorvaneLectraVX-20.0/23.008.20480)\n"
        f"{STARS}\n"
        "Kestrun exiting with Return Code (0)\n"
    )
    calls = helper_calls(machine)
    assert [c["bundle_id"] for c in calls] == [
        "com.corvane.HarboVXHelper", "com.corvane.lectra.vx", "com.corvane.lectra.2020",
        "com.corvane.lectra.servicesupdater.vx", "com.corvane.lectra.servicesupdater.2020"]
    assert {(c["proxy_user"], c["proxy_password"]) for c in calls} == {("proxy-user", "s3cret")}


@pytest.mark.scenario("pellum_lectra")
def test_kestrun_installs_through_the_agent_which_updates_the_bundle(machine):
    started = time.monotonic()
    result = machine.kestrun("--productVersions=PLMP", timeout=120)
    elapsed = time.monotonic() - started
    assert (result.code, result.stderr) == (0, "")
    # The installed major version (23) comes from the Pellum Pro copy that edits PDF files.
    assert result.stdout == (
        "Kestrun version is : 3.1.0.3\n"
        "Starting the Kestrun...\n"
        "\n"
        f"{STARS}\n"
        "Following Pellum/Lectra updates are applicable on the system : \n"
        "\t\t(CorvaneHarboVXHelper/4.2.0)\n"
        "\t\t(CorvanePellumVX-23.0/23.008.20480)\n"
        f"{STARS}\n"
        f"{STARS}\n"
        "*** Installing (CorvaneHarboVXHelper/4.2.0) ...\n"
        "*** Successfully installed (CorvaneHarboVXHelper/4.2.0) ...\n"
        "*** Installing (CorvanePellumVX-23.0/23.008.20480) ...\n"
        "*** Successfully installed (CorvanePellumVX-23.0/23.008.20480) ...\n"
        f"{STARS}\n"
        "Following Updates were successfully installed :\n"
        "\t\t(CorvaneHarboVXHelper/4.2.0)\n"
        "\t\t(CorvanePellumVX-23.0/23.008.20480)\n"
        f"{STARS}\n"
        "Kestrun exiting with Return Code (0)\n"
    )
    assert bundle_version(machine, PELLUM) == "23.008.20480"
    assert bundle_version(machine, AGENT) == "4.2.0"
    # One round of 5 seconds per install: the wait stopped once the agent had ended.
    assert elapsed < 60
    assert not [n for n in os.listdir(machine.host_path("/private/tmp")) if ".upd." in n]
    # The agent was started detached: its own session, nothing of Kestrun's open.
    agents = [c for c in machine.calls() if c.get("entry") == "harbo_agent"]
    assert [a["bundle_id"] for a in agents] == ["com.corvane.HarboVXHelper", "com.corvane.pellum.vx"]
    kestrun_session = helper_calls(machine)[0]["session"]
    for a in agents:
        assert a["session"] != kestrun_session
        assert a["descriptors"] == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}
    again = run_path(machine, "list")
    assert again.stdout == f"{STARS}\nNo new updates are available for Pellum/Lectra\n{STARS}\n"


BRAZIER = {"path": "/Applications/Corvane Brazier.app", "identifier": "com.corvane.brazier",
           "display_name": "Corvane PDF Creator", "binary": "runnable"}
PLUGIN = {"path": "/Applications/Browser.app/Contents/XPCServices/Plugin.app",
          "identifier": "com.apple.WebKit.PluginProcess", "display_name": "CorvanePDFViewer (Browser)",
          "binary": "runnable"}
# The plug-in's preference names the product by a file URL, escaped and not in standard form.
PLUGIN_PREFERENCES = {
    "path": "/Library/Preferences/com.corvane.pellum.pdfviewer.plist",
    "plist": {"WebBrowserUsePath":
              "file:///Applications/Corvane%20Pellum%20Pro/./X/../Corvane%20Pellum%20Pro.app/"}}
REGISTRATIONS = [
    {"path": "/Library/Application Support/Corvane/HarboVX/Registered Products/"
             "com.corvane.pellum.vx.plist", "plist": {"ProductRoot": PELLUM}},
]


@pytest.mark.scenario(
    "pellum_lectra", bundles=[BRAZIER, PLUGIN], files=[*REGISTRATIONS, PLUGIN_PREFERENCES],
    running=[{"path": PELLUM}, {"path": BRAZIER["path"]}, {"path": PLUGIN["path"]}],
    service={"files": {"/harbo/vx/feed.json": {"json": {
        "com.corvane.HarboVXHelper": {"version": "4.1.0"},
        "com.corvane.pellum.vx": {"version": "23.008.20480"}}}}})
def test_running_pellum_blocks_its_install(machine):
    result = run_path(machine, "install")
    assert result.code == 2
    assert result.stdout.splitlines()[4:] == [
        STARS,
        "Following conflicting processes are found running. Skipping installation of updates for "
        "(com.corvane.pellum.vx) ...",
        "\t\t(Corvane PDF Creator)",
        "\t\t(Corvane Pellum Pro)",
        "\t\t(CorvanePDFViewer (Browser))",
        STARS,
        "failed: CorvanePellumVX-15.0/23.008.20480",
    ]
    assert [c["action"] for c in helper_calls(machine)].count("install") == 0
    assert bundle_version(machine, PELLUM) == "23.008.20458"
    assert ("Following conflicting processes are found running. Skipping installation of updates "
            "for (com.corvane.pellum.vx).") in machine.kestrun_log().messages("ERROR")


NO_HELPER_UPDATE = {"files": {"/harbo/vx/feed.json": {"json": {
    "com.corvane.HarboVXHelper": {"version": "4.1.0"},
    "com.corvane.pellum.vx": {"version": "23.008.20480"}}}}}


# A copy of the agent that a local user runs (it never ends) must not hold the wait.
USERS_AGENT = {"path": "/Users/alice/Applications/Pellum Updater.app",
               "identifier": "com.corvane.HarboVX", "executable": "Pellum Updater",
               "binary": "runnable"}


@pytest.mark.scenario("pellum_lectra", service=NO_HELPER_UPDATE, bundles=[USERS_AGENT],
                      running=[{"path": USERS_AGENT["path"], "user": "alice"}],
                      faults={"harbo_agent": {"mode": "no_marker", "run_ms": 500}})
def test_agent_ending_without_the_marker_fails_after_the_early_stop(machine):
    started = time.monotonic()
    result = run_path(machine, "install")
    elapsed = time.monotonic() - started
    assert result.code == 2
    assert result.stdout.splitlines()[4:] == [
        STARS,
        "*** Installing (CorvanePellumVX-15.0/23.008.20480) ...",
        "*** Failed to install (CorvanePellumVX-15.0/23.008.20480) ...",
        STARS,
        "failed: CorvanePellumVX-15.0/23.008.20480",
    ]
    assert 5 <= elapsed < 60
    assert path_errors(machine) == [
        "*** Failed to install (CorvanePellumVX-15.0/23.008.20480) ...",
        "This is either a Timeout issue or a genuine installation failure as Harbo Agent had "
        "returned successfully. Need to check Harbo logs at ~/Library/Logs/Corvane/Pellum Updater "
        "VX.log for this",
    ]
    assert bundle_version(machine, PELLUM) == "23.008.20458"


@pytest.mark.scenario("pellum_lectra", faults={"pellum_helper": {"install": {"*": 7}}},
                      service=NO_HELPER_UPDATE)
def test_refused_install_reports_the_agents_code(machine):
    result = run_path(machine, "install")
    assert result.code == 2
    assert path_errors(machine) == [
        "*** Failed to install (CorvanePellumVX-15.0/23.008.20480) ...",
        "ErrorCode Received from Harbo Agent = [7]",
    ]
    assert not [c for c in machine.calls() if c.get("entry") == "harbo_agent"]


VERSION_FILE = "/private/tmp/com.corvane.pellum.vx.upd.version.txt"
MARKER = "/private/tmp/com.corvane.pellum.vx.upd.install.txt"


@pytest.mark.parametrize("kind,reason", [
    ("file", "it belongs to user 501, not to the administrator"),
    ("link", "it is a symbolic link"),
])
def test_version_file_planted_by_a_user_is_refused(make_machine, kind, reason):
    # The agent is slow to write, so the planted file is there when it answers.
    machine = make_machine("pellum_lectra", running=[planter("alice", kind, VERSION_FILE)],
                           faults={"pellum_helper": {"version_delay_ms": 300}})
    result = run_path(machine, "list")
    assert result.code == 1
    assert "fake" not in result.stdout and "99.9" not in result.stdout
    log = machine.kestrun_log()
    assert f"Ignoring the Harbo agent's file ({VERSION_FILE}): {reason}" in log.messages("WARN")
    assert path_errors(machine) == [
        "Updates were found available for (com.corvane.pellum.vx), but we could not read the "
        "update version information."]


def test_a_link_to_nothing_at_the_version_file_name_is_removed_before_the_agent_is_asked(
        make_machine):
    machine = make_machine("pellum_lectra", files=[
        {"path": VERSION_FILE, "symlink": "/private/tmp/nothing-here", "owner": "alice"}])
    run_path(machine, "list")
    assert (f"Removed ({VERSION_FILE}) before asking the Harbo agent: it was a link of user 501, "
            "not a file of root's.") in machine.kestrun_log().messages("WARN")
    assert not machine.exists("/private/tmp/nothing-here")


@pytest.mark.parametrize("kind,reason", [
    ("file", "it belongs to user 501, not to the administrator"),
    ("link", "it is a symbolic link"),
])
def test_install_marker_planted_by_a_user_is_refused(make_machine, kind, reason):
    machine = make_machine("pellum_lectra", service=NO_HELPER_UPDATE,
                           running=[planter("alice", kind, MARKER)],
                           faults={"harbo_agent": {"mode": "no_marker", "run_ms": 200}})
    result = run_path(machine, "install")
    assert result.code == 2
    assert "*** Failed to install (CorvanePellumVX-15.0/23.008.20480) ..." in result.stdout
    assert (f"Ignoring the Harbo agent's file ({MARKER}): {reason}"
            in machine.kestrun_log().messages("WARN"))


@pytest.mark.scenario("pellum_lectra", substitutes={"pellum_helper": {"owner": "alice"},
                                                     "harbo_agent": {}})
def test_helper_library_a_user_could_replace_is_not_loaded(machine):
    result = run_path(machine, "list")
    assert result.code == 1
    log = machine.kestrun_log()
    assert path_errors(machine) == [f"PellumUpdateHelper library not found at ({LIBRARY})"]
    assert any(m.startswith(f"Not loading ({LIBRARY}): ") for m in log.messages("WARN"))
    assert helper_calls(machine) == []


def scenario_service():
    with open(os.path.join(REPO, "sim", "scenarios", "pellum_lectra.json"), encoding="utf-8") as f:
        return json.load(f)["service"]


@pytest.mark.scenario("pellum_lectra", service={
    **scenario_service(), "proxy": {"user": "proxy-user", "password": "s3cret pass"}})
def test_helper_reaches_the_feed_through_an_authenticating_proxy(machine):
    result = run_path(machine, "list", "--proxy", "proxy-user", "s3cret pass")
    assert result.code == 0
    assert "\t\t(CorvanePellumVX-15.0/23.008.20480)\n" in result.stdout
    feeds = [r for r in machine.service_log() if r["path"].endswith("/harbo/vx/feed.json")]
    assert feeds and {r["proxy_auth"] for r in feeds} == {"ok"}

    wrong = run_path(machine, "list", "--proxy", "proxy-user", "wrong")
    assert wrong.code == 1
    assert path_errors(machine)[-1:] == [
        "Harbo CheckForUpdates failed for (com.corvane.HarboVXHelper) ErrorCode=(105)."]
