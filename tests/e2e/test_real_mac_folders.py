"""Kestrun on a real Mac's folders: the maker's folders group-writable by admin, a folder everyone
may write on the way to the libraries, Setup Assistant at the console, and a second name for the
lock file. The simulated Mac has a real Mac's owners and modes (sim/macsim_lib/layout.py)."""

import base64
import copy
import json
import os
import plistlib

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(REPO, "sim", "scenarios", "out_of_date_mac.json"), encoding="utf-8") as f:
    BASE = json.load(f)

KESTRUN_FOLDER = "/Library/Application Support/Corvane/Kestrun"
REPORT = KESTRUN_FOLDER + "/LastRun.plist"
LOCK = KESTRUN_FOLDER + "/Kestrun.lock"
DESKTOP_COMMON = "/Library/Application Support/Corvane/Corvane Desktop Common"
QUELLIX = DESKTOP_COMMON + "/DIRAdu/Quellix.framework/Quellix"
TARN_SETUP = DESKTOP_COMMON + "/TarnBox/Setup"  # checked before the TarnPIM library


def scenario(**changes):
    s = copy.deepcopy(BASE)
    s.update(changes)
    return s


def report(machine):
    with open(machine.host_path(REPORT), "rb") as f:
        # Times differ from run to run.
        return {k: v for k, v in plistlib.load(f).items() if not k.endswith("Time")}


def test_maker_folders_writable_by_admin_run_as_root_wheel_ones_do(make_machine):
    strict = make_machine(scenario(maker_folders={"group": "wheel", "mode": "0755"}))
    admin = make_machine(scenario())  # root:admin 0775, as installers often leave them
    assert os.stat(admin.host_path(DESKTOP_COMMON)).st_mode & 0o7777 == 0o775
    for action in ("--action=list", "--action=install"):
        first, second = strict.kestrun(action), admin.kestrun(action)
        assert (second.code, second.stdout, second.stderr) == (first.code, first.stdout,
                                                               first.stderr), action
        assert report(admin) == report(strict), action
        assert admin.kestrun_log().messages("ERROR") == strict.kestrun_log().messages("ERROR")
    assert first.code == 0 and "successfully installed" in first.stdout


def test_a_folder_everyone_may_write_on_the_way_refuses_the_libraries(make_machine):
    machine = make_machine(scenario(files=BASE.get("files", []) + [
        {"path": DESKTOP_COMMON, "folder": True, "mode": "0777", "group": "admin"}]))
    result = machine.kestrun("--action=list")
    warnings = machine.kestrun_log().messages("WARN")
    refusal = f"{DESKTOP_COMMON} (owner 0, group 80, mode 0777): writable by others"
    for library in (QUELLIX, TARN_SETUP):
        assert f"Not loading ({library}): {refusal}" in warnings, warnings
    assert f"Failed to find the Quellix library at ({QUELLIX}) path" in warnings
    # Only the Pellum/Lectra path, whose helper lies elsewhere, is listed.
    assert "CorvaneSkyloom" not in result.stdout and "ORBT" not in result.stdout
    assert "CorvanePellumVX" in result.stdout
    # Refused, not missing: the paths failed their check, and the run says so.
    with open(machine.host_path(REPORT), "rb") as f:
        paths = plistlib.load(f)["Paths"]
    assert {k: v["State"] for k, v in paths.items()} == {
        "Quellix": "check-failed", "SelfUpdate": "check-failed", "Tarn": "check-failed",
        "PellumLectra": "checked"}
    assert paths["Quellix"]["Reason"] == f"not loading ({QUELLIX}): {refusal}"
    assert result.code != 0


@pytest.mark.parametrize("setup_home", ["root's", "missing"])
def test_setup_assistant_at_the_console_is_nobody_logged_in(make_machine, setup_home):
    files = BASE.get("files", [])
    machine = make_machine(scenario(console_user="_mbsetupuser", files=files))
    if setup_home == "missing":
        os.rmdir(machine.host_path("/var/setup"))
    result = machine.kestrun("--action=list")
    assert result.code == 0, result
    assert "Following Updates are applicable on the system :" in result.stdout
    assert machine.exists("/var/root/Library/Logs/Kestrun.log")
    assert not machine.exists("/var/setup/Library")
    assert report(machine)["ReturnCode"] == 0


def test_a_second_name_for_the_lock_file_does_not_stop_a_run(make_machine):
    machine = make_machine(scenario())
    assert machine.kestrun("--action=list").code == 0
    lock = machine.host_path(LOCK)
    info = os.stat(lock)
    assert (info.st_uid, info.st_mode & 0o7777) == (0, 0o600)
    # On a Mac the user can link a root file into her home on the same volume; Linux's protected
    # hard links forbid her, so root makes the link in the host's tree.
    os.link(lock, machine.host_path("/Users/alice/Kestrun.lock"))
    again = machine.kestrun("--action=list")
    assert again.code == 0, again
    assert "Another instance" not in "\n".join(machine.kestrun_log().messages("ERROR"))


INSTALL = "/Users/alice/Library/Application Support/Corvane/CVAMUpdater/1.0/Install"
IMAGE = INSTALL + "/CorvaneApplicationManager-1.0/5.1.0.0/CVAMUpdater.dmg"
HELD = "/private/tmp/self-update-held"
TAMPERED = "/private/tmp/self-update-tampered"


def results(machine):
    with open(machine.host_path(REPORT), "rb") as f:
        return {i["Name"]: i["Result"] for i in plistlib.load(f)["Items"]}


def test_a_self_update_image_the_user_broke_stops_only_the_channel_installs(make_machine):
    # A Mac without the Pellum/Lectra path, whose updater offers a self-update. Once the image is
    # downloaded into her Library, she appends one byte to it: root's file in her own folder
    # cannot be written, but its folder can be moved aside and remade with her copy.
    s = scenario(pdf_apps=[], faults={"hold": {"self_update_downloaded": {
        "mark": HELD, "until": TAMPERED, "timeout_ms": 60000}}})
    for name in ("harbo_agent", "pellum_helper"):
        del s["substitutes"][name]
    s["files"] = [f for f in s["files"] if "HarboVX" not in f["path"]] + [
        {"path": INSTALL, "folder": True, "owner": "alice", "mode": "0755"}]
    s["substitutes"]["hdiutil"] = {}
    s["substitutes"]["quellix"]["self_update"] = {"version": "5.1.0.0"}
    s["running"] = [{"path": "/usr/bin/sh", "user": "alice", "args": [
        "-c", f'while [ ! -e {HELD} ]; do sleep 0.01; done; '
              f'd="{INSTALL}/CorvaneApplicationManager-1.0"; mv "$d" "{INSTALL}/gone" && '
              f'mkdir -p "$d/5.1.0.0" && cp "{INSTALL}/gone/5.1.0.0/"* "$d/5.1.0.0/" && '
              f'printf x >> "{IMAGE}"; touch {TAMPERED}']}]
    machine = make_machine(s)
    result = machine.kestrun("--action=install")
    assert result.code == 1, result
    assert "Self-Update installation/post processing failed ...\n" in result.stdout
    assert results(machine) == {
        "CorvaneApplicationManager-1.0/5.1.0.0": "install-failed",
        "CorvaneSkyloom-6.0/6.3.0": "downloaded",
        "ORBT/25.2.0.140/macuniversal": "installed", "CSHR/4.3.0.2/osx10-64": "installed"}
    errors = machine.kestrun_log().messages("ERROR")
    assert any(m.startswith("The self-update is not installed: the image check failed: ")
               for m in errors), errors
    # The image that failed its check is gone; the next run (she no longer interferes) fetches
    # it again, installs it and then the channel update.
    assert not machine.exists(IMAGE)
    machine.scenario["running"] = []
    again = machine.kestrun("--action=install")
    assert again.code == 0, again
    assert results(machine) == {"CorvaneApplicationManager-1.0/5.1.0.0": "installed",
                                "CorvaneSkyloom-6.0/6.3.0": "installed"}


@pytest.mark.parametrize("place, homebrew, trusted", [
    ("/usr/local/kestrun/bin/kestrun", True, True),  # the README's place, whatever Homebrew did
    ("/usr/local/bin/kestrun", False, True),
    ("/usr/local/bin/kestrun", True, False),  # Homebrew gave /usr/local/bin to the first user
])
def test_kestrun_checks_its_own_place(make_machine, place, homebrew, trusted):
    machine = make_machine(scenario(kestrun_path=place, homebrew=homebrew))
    result = machine.kestrun("--action=list")
    assert result.code == 0, result
    with open(machine.host_path(REPORT), "rb") as f:
        assert plistlib.load(f)["ExecutableTrusted"] is trusted
    warnings = [m for m in machine.kestrun_log().messages("WARN") if m.startswith("Kestrun runs")]
    if trusted:
        assert warnings == []
    else:
        assert warnings == [
            "Kestrun runs from a place that others than root can change (/usr/local/bin/kestrun):"
            " /usr/local/bin (owner 501, group 80, mode 0775): not owned by root"]


def test_what_a_user_plants_at_the_names_of_a_runs_leftovers_is_left_alone(make_machine):
    machine = make_machine(scenario())
    root_pipe = "/tmp/0A1B2C3D-0000-4000-8000-00000000000A_IN"
    her_pipe = "/tmp/0A1B2C3D-0000-4000-8000-00000000000B_IN"
    her_file = "/tmp/0A1B2C3D-0000-4000-8000-00000000000C_OUT"
    # Her folder at a run folder's name lies where she can write; root's runs keep theirs in
    # root's own temporary folder.
    her_folder = "/private/var/tmp/kestrun.abc123"
    root_folder = "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T/kestrun.def456"
    assert machine.run(["sh", "-c", f"mkfifo -m 600 {her_pipe} && : > {her_file} && "
                        f"chmod 600 {her_file} && mkdir -m 700 {her_folder} && "
                        f": > {her_folder}/hers.txt"], user="alice").code == 0
    assert machine.run(["sh", "-c", f"mkfifo -m 600 {root_pipe} && mkdir -m 700 {root_folder}"]
                       ).code == 0
    assert machine.kestrun("--action=list").code == 0
    # Root's leftovers of a killed run go; hers stay, with what she keeps in them.
    assert not machine.exists(root_pipe) and not machine.exists(root_folder)
    for path in (her_pipe, her_file, her_folder + "/hers.txt"):
        assert machine.exists(path), path


def genuine_image(version):
    """The maker's genuine self-update image of `version`, and its genuine signature."""
    import importlib.util
    import sys
    sim = os.path.join(REPO, "sim")
    spec = importlib.util.spec_from_file_location(
        "quellix_macsim_install", os.path.join(sim, "quellix", "macsim_install.py"))
    q = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(q)
    sys.path.insert(0, os.path.join(sim, "hdiutil"))

    class Builder:
        build_dir = os.path.join(REPO, "build", "default")
        folder = os.path.join(REPO, "build", "e2e-tmp")

    with open(os.path.join(Builder.build_dir, "sim", "quellix", "Quellix"), "rb") as f:
        library = f.read()
    data = q.self_update_image(Builder, {"version": version}, library)
    return data, q.sign(Builder, data, q.INSTALLER_KEY)


def test_a_genuine_older_image_swapped_in_by_the_user_is_never_installed(make_machine):
    # The Mac runs 5.1.0.0 and is offered 5.2.0.0; after the download she puts the maker's
    # genuine 5.0.0.0 image, with its genuine signature, in its place.
    old, old_signature = genuine_image("5.0.0.0")
    image = INSTALL + "/CorvaneApplicationManager-1.0/5.2.0.0/CVAMUpdater.dmg"
    s = scenario(pdf_apps=[], faults={"hold": {"self_update_downloaded": {
        "mark": HELD, "until": TAMPERED, "timeout_ms": 60000}}})
    for name in ("harbo_agent", "pellum_helper"):
        del s["substitutes"][name]
    s["files"] = [f for f in s["files"] if "HarboVX" not in f["path"]] + [
        {"path": INSTALL, "folder": True, "owner": "alice", "mode": "0755"},
        {"path": "/Users/alice/old.dmg", "owner": "alice", "base64": base64.b64encode(old).decode()},
        {"path": "/Users/alice/old.dmg.sig", "owner": "alice", "text": old_signature.decode()}]
    s["substitutes"]["hdiutil"] = {}
    s["substitutes"]["quellix"]["version"] = "5.1.0.0"
    s["substitutes"]["quellix"]["self_update"] = {"version": "5.2.0.0"}
    s["running"] = [{"path": "/usr/bin/sh", "user": "alice", "args": [
        "-c", f'while [ ! -e {HELD} ]; do sleep 0.01; done; '
              f'd="{INSTALL}/CorvaneApplicationManager-1.0"; mv "$d" "{INSTALL}/gone" && '
              f'mkdir -p "$d/5.2.0.0" && cp /Users/alice/old.dmg "{image}" && '
              f'cp /Users/alice/old.dmg.sig "{image}.sig"; touch {TAMPERED}']}]
    machine = make_machine(s)
    library = machine.read(QUELLIX, binary=True)
    result = machine.kestrun("--action=install")
    assert machine.exists(TAMPERED)
    assert result.code == 1, result
    assert results(machine)["CorvaneApplicationManager-1.0/5.2.0.0"] == "install-failed"
    assert ("The self-update installer is not run: the image carries version (5.0.0.0), the update "
            "offered (5.2.0.0).") in machine.kestrun_log().messages("ERROR")
    # Its installer never ran: the library is still the 5.1.0.0 one, byte for byte.
    assert machine.read(QUELLIX, binary=True) == library
    assert [c for c in machine.calls() if c.get("entry") == "self-update-installer"] == []
    assert "CorvaneApplicationManager-1.0/5.2.0.0)" not in result.stdout.split(
        "successfully installed")[-1]


def test_a_self_update_whose_installer_changes_nothing_did_not_take(make_machine):
    # The installer ends with 0 but leaves the library as it was: the second pass still offers
    # the same self-update, so it is no success whatever the installer said.
    s = scenario(pdf_apps=[], faults={"quellix_installer": {"exit": 0}})
    for name in ("harbo_agent", "pellum_helper"):
        del s["substitutes"][name]
    s["files"] = [f for f in s["files"] if "HarboVX" not in f["path"]]
    s["substitutes"]["hdiutil"] = {}
    s["substitutes"]["quellix"]["self_update"] = {"version": "5.1.0.0"}
    machine = make_machine(s)
    result = machine.kestrun("--action=install")
    assert result.code == 1, result
    assert results(machine)["CorvaneApplicationManager-1.0/5.1.0.0"] == "install-failed"
    assert ("The self-update to (5.1.0.0) did not take: the updater still offers (5.1.0.0) after "
            "it.") in machine.kestrun_log().messages("ERROR")
