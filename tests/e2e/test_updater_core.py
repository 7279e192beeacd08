"""The updater core on a simulated Mac: the self-update of the updater from its disk image, the
update notification and the substitute Quellix's proxy requirement, driven by kestrunner-probe
(a small program that runs a Kestrunner; see tests/unit/updater/fixtures/updater_machine).

The self-update image is built by macsim (sim/quellix/macsim_install.py): the installer, its
detached signature made with openssl and the installer test key, and the newer library."""

import json
import os
import re

import pytest

from conftest import REPO

PROBE = os.path.join(REPO, "build", "default", "tests", "unit", "updater", "fixtures",
                     "updater_machine", "kestrunner-probe")
ROOT_TEMPORARY = "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T"
LIBRARY = ("/Library/Application Support/Corvane/Corvane Desktop Common/DIRAdu/"
           "Quellix.framework/Quellix")
NOTIFICATION = "com.corvane.corvane_application_manager.CVAMUpdatesNotifier.UpdateUI_Notification"
NOTIFIER = "com.corvane.corvane_application_manager.CVAMUpdatesNotifier"
PREFS = ("/Library/Application Support/Corvane/CVAMUpdaterInventory/1.0/"
         "CorvaneUpdaterAdminPrefs.dat")


def scenario(self_update=None, faults=None, proxy=None):
    quellix = {"version": "5.0.0.0",
               "channels": {"CorvaneSkyloom-6.0": {"version": "6.2.0"}}}
    if self_update is not None:
        quellix["self_update"] = dict({"version": "5.1.0.0"}, **self_update)
    s = {
        "users": [{"name": "alice", "admin": False}],
        "console_user": "alice",
        "marlo": {},
        "substitutes": {"hdiutil": {}, "quellix": quellix, "tarnpim": {}, "tarnsetup": {}},
        "faults": faults or {},
    }
    if proxy is not None:
        s["service"] = {"proxy": proxy}
    return s


def probe(machine, *args):
    if not os.path.isfile(PROBE):
        pytest.fail(f"{PROBE} is missing: build the default preset first")
    result = machine.run([machine.scenario["kestrun_path"], *args], kestrun=PROBE, timeout=240)
    steps = {}
    for line in result.stdout.splitlines():
        step = json.loads(line)
        steps.setdefault(step["step"], []).append(step)
    return result, steps


def entries(machine, name):
    return [c for c in machine.calls() if c.get("entry") == name]


def hdiutil_verbs(machine):
    return [c["args"][0] for c in entries(machine, "hdiutil")]


def test_signed_installer_replaces_quellix_and_the_new_library_is_loaded(make_machine):
    machine = make_machine(scenario(self_update={}))
    old = machine.read(LIBRARY, binary=True)
    result, steps = probe(machine, "self-update")
    assert result.code == 0, result
    assert steps["download"] == [{"step": "download", "status": 22, "available": 1}]
    assert steps["launch"] == [{"step": "launch", "ok": True}]
    assert steps["version"] == [{"step": "version", "version": "5.1.0.0"}]
    runs = entries(machine, "self-update-installer")
    assert [r["args"] for r in runs] == [["--mode=silent", "--action=install",
                                          "DISABLE_SKM_DESKTOPSHORTCUT"]]
    assert runs[0]["result"] == 0
    # It ran from the image mounted at a fresh folder of root's own temporary folder.
    assert runs[0]["executable"].startswith(ROOT_TEMPORARY + "/")
    assert machine.read(LIBRARY, binary=True) != old
    # Verified, attached and detached again: the image was attached here.
    assert hdiutil_verbs(machine) == ["verify", "attach", "detach"]
    attach = entries(machine, "hdiutil")[1]["args"]
    # The copy in the run's own fresh temporary folder is attached, not the user's download.
    assert re.match(re.escape(ROOT_TEMPORARY) + r"/kestrun\.[A-Za-z0-9]{6}/[0-9A-F-]{36}/CVAMUpdater\.dmg$",
                    attach[1]), attach
    assert attach[2:-1] == ["-noverify", "-noautoopen", "-nobrowse", "-noautofsck", "-readonly",
                            "-quiet", "-mountpoint"]
    # Nothing of the work is left: no copy, no mount point, no temporary folder.
    assert os.listdir(machine.host_path(ROOT_TEMPORARY)) == []


def test_the_mount_point_is_a_fresh_root_only_folder_and_planted_ones_stay_unused(make_machine):
    # Folders a local user made in the temporary-items folder before the run, open to everyone.
    planted = ["/private/var/tmp/" + name for name in ("kestrun-mount", "CVAMUpdater", "mount")]
    machine = make_machine(dict(scenario(self_update={}), files=[
        {"path": p, "folder": True, "owner": 501, "mode": 0o777} for p in planted]))
    _, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": True}]
    attach = entries(machine, "hdiutil")[1]
    mount_point = attach["args"][-1]
    # Inside the run's own temporary folder, root's alone.
    assert re.fullmatch(re.escape(ROOT_TEMPORARY) + r"/kestrun\.\w{6}/kestrun-mount-[0-9A-F-]{36}",
                        mount_point), mount_point
    assert mount_point not in planted
    # Made by the run just before the attach: root's, for root alone.
    assert attach["mount_point"] == {"kind": "folder", "mode": "0o700", "uid": 0}
    assert not machine.exists(mount_point)
    for p in planted:
        info = os.lstat(machine.host_path(p))
        assert (info.st_uid, info.st_mode & 0o7777) == (501, 0o777)
        assert os.listdir(machine.host_path(p)) == []


@pytest.mark.parametrize("signature", ["none", "other_key", "tampered"])
def test_an_installer_without_the_makers_signature_never_runs(make_machine, signature):
    machine = make_machine(scenario(self_update={"signature": signature}))
    old = machine.read(LIBRARY, binary=True)
    result, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": False}]
    assert entries(machine, "self-update-installer") == []
    assert machine.read(LIBRARY, binary=True) == old
    # The image it was attached from is detached again; the old library is loaded again.
    assert hdiutil_verbs(machine) == ["verify", "attach", "detach"]
    assert steps["version"] == [{"step": "version", "version": "5.0.0.0"}]
    errors = [r.message for r in machine.kestrun_log().records if r.level == "ERROR"]
    assert any(m.startswith("The self-update installer is not run: ") for m in errors), errors


def test_a_damaged_image_is_not_attached(make_machine):
    machine = make_machine(scenario(self_update={"image": "corrupt"}))
    _, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": False}]
    assert hdiutil_verbs(machine) == ["verify"]
    assert entries(machine, "self-update-installer") == []


def test_an_image_attached_elsewhere_is_used_through_plist_and_left_attached(make_machine):
    machine = make_machine(scenario(self_update={},
                                    faults={"hdiutil": {"attached_elsewhere": True}}))
    _, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": True}]
    assert hdiutil_verbs(machine) == ["verify", "attach", "attach"]
    assert entries(machine, "hdiutil")[2]["args"][:2] == ["attach", "-plist"]
    runs = entries(machine, "self-update-installer")
    assert len(runs) == 1 and runs[0]["executable"].startswith("/Volumes/CVAMUpdater/")
    assert steps["version"] == [{"step": "version", "version": "5.1.0.0"}]


@pytest.mark.parametrize("fault", [{"writable": True}, {"foreign_owner": 501}])
def test_a_mount_others_can_change_is_refused(make_machine, fault):
    machine = make_machine(scenario(self_update={},
                                    faults={"hdiutil": dict({"attached_elsewhere": True}, **fault)}))
    _, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": False}]
    assert entries(machine, "self-update-installer") == []
    assert "detach" not in hdiutil_verbs(machine)
    errors = [r.message for r in machine.kestrun_log().records if r.level == "ERROR"]
    assert ("The self-update image is mounted where others can change it "
            "(/Volumes/CVAMUpdater).") in errors


def test_the_update_notification_reaches_the_notifier(make_machine):
    machine = make_machine(scenario())
    result, _ = probe(machine, "notify")
    assert result.code == 0, result
    assert entries(machine, "notification") == [
        {"entry": "notification", "name": NOTIFICATION, "object": NOTIFIER}]


def test_the_check_asks_for_proxy_credentials_until_it_is_given_them(make_machine):
    proxy = {"user": "proxy-user", "password": "proxy-secret"}
    machine = make_machine(scenario(proxy=proxy))
    _, steps = probe(machine, "check")
    assert steps["check"] == [{"step": "check", "status": 31, "error": 214}]
    _, steps = probe(machine, "check", "proxy-user", "wrong")
    assert steps["check"][0]["error"] == 214
    _, steps = probe(machine, "check", "proxy-user", "proxy-secret")
    assert steps["check"] == [{"step": "check", "status": 21, "error": 0}]
    feed = [r for r in machine.service_log() if r["path"].endswith("/quellix/feed.json")]
    assert [r["proxy_auth"] for r in feed] == ["none", "wrong", "ok"]
    # The password itself is never written down.
    assert "proxy-secret" not in machine.read("/private/var/macsim/calls.log")


def test_a_whole_install_run_self_updates_and_keeps_the_administrators_suppression(make_machine):
    s = scenario(self_update={})
    s["substitutes"]["quellix"]["channels"]["CorvaneSkyloom-6.0"]["bundle"] = "/Applications/Skyloom.app"
    s["substitutes"]["quellix"]["updates"] = [{"channel": "CorvaneSkyloom-6.0", "version": "6.3.0"}]
    s["substitutes"]["ostle"] = {"catalogs": {"/core/v4/products/all": []}}
    s["bundles"] = [{"path": "/Applications/Skyloom.app", "identifier": "com.corvane.Skyloom",
                     "version": "6.2.0", "short_version": "6.2.0"}]
    prefs = "<Preferences>\n  <Suppressed>1</Suppressed>\n</Preferences>\n"
    s["files"] = [{"path": PREFS, "text": prefs, "mode": "0640"}]
    machine = make_machine(s)
    result = machine.kestrun("--action=install")
    assert result.code == 0, result
    assert "Self-Update installed successfully ...\n" in result.stdout
    assert "*** Successfully installed (CorvaneSkyloom-6.0/6.3.0) ...\n" in result.stdout
    assert len(entries(machine, "self-update-installer")) == 1
    # Quellix saw the suppression lifted at both of its initializations, and the file is back.
    assert [c["suppressed_read"] for c in entries(machine, "QLXInitialize")] == ["0", "0"]
    assert [c["version"] for c in entries(machine, "QLXInitialize")] == ["5.0.0.0", "5.1.0.0"]
    assert machine.read(PREFS) == prefs
    assert os.listdir(os.path.dirname(machine.host_path(PREFS))) == ["CorvaneUpdaterAdminPrefs.dat"]
    assert oct(os.stat(machine.host_path(PREFS)).st_mode & 0o7777) == "0o640"
    assert entries(machine, "notification") == [
        {"entry": "notification", "name": NOTIFICATION, "object": NOTIFIER}]
    # The install changed the machine: the next check finds nothing to do.
    again = machine.kestrun("--action=list")
    assert again.code == 0, again
    assert "No new applicable Updates. Seems like all products are up-to-date.\n" in again.stdout
    assert "<string>6.3.0</string>" in machine.read("/Applications/Skyloom.app/Contents/Info.plist")


# ----- what a local user can do to the self-update, and how each refusal reads -------------------

SIM = os.path.join(REPO, "sim")
INSTALL = "/Users/alice/Library/Application Support/Corvane/CVAMUpdater/1.0/Install"
HELD = "/private/tmp/self-update-held"
SWAPPED = "/private/tmp/self-update-swapped"


def quellix_install_module():
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "quellix_macsim_install", os.path.join(SIM, "quellix", "macsim_install.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def her_image(tmp_path):
    """An image with the maker's genuine installer and its genuine signature, its bundle saying
    the offered 5.1.0.0, and a library of the user's own (version 6.6.6.6) as its payload."""
    q = quellix_install_module()
    build = os.path.join(REPO, "build", "default")
    with open(os.path.join(build, "sim", "quellix", "Quellix"), "rb") as f:
        library = f.read()

    class Builder:
        build_dir = build
        folder = str(tmp_path)

    return q.self_update_image(Builder, {"version": "6.6.6.6", "bundle_version": "5.1.0.0"},
                               library)


def test_an_image_swapped_by_the_user_after_the_download_is_not_used(make_machine, tmp_path):
    import base64
    s = scenario(self_update={}, faults={"hold": {"self_update_downloaded": {
        "mark": HELD, "until": SWAPPED, "timeout_ms": 60000}}})
    s["substitutes"]["ostle"] = {"catalogs": {"/core/v4/products/all": []}}
    # She owns the download folder of the updater (it lies in her Library) and, once the image is
    # there, puts her own in its place: the maker's installer and signature, her payload.
    attack = (
        f'while [ ! -e {HELD} ]; do sleep 0.01; done; '
        f'd="{INSTALL}/CorvaneApplicationManager-1.0"; '
        f'mv "$d" "{INSTALL}/gone" && mkdir -p "$d/5.1.0.0" && '
        f'cp /Users/alice/her.dmg "$d/5.1.0.0/CVAMUpdater.dmg" && '
        f'cp "{INSTALL}/gone/5.1.0.0/CVAMUpdater.dmg.sig" "$d/5.1.0.0/"; '
        f'touch {SWAPPED}')
    s["files"] = [
        {"path": INSTALL, "folder": True, "owner": "alice", "mode": "0755"},
        {"path": "/Users/alice/her.dmg", "owner": "alice",
         "base64": base64.b64encode(her_image(tmp_path)).decode()},
    ]
    s["running"] = [{"path": "/usr/bin/sh", "args": ["-c", attack], "user": "alice"}]
    machine = make_machine(s)
    old = machine.read(LIBRARY, binary=True)
    result = machine.kestrun("--action=install")
    # The swap happened, and nothing of hers was installed or loaded.
    assert machine.exists(SWAPPED)
    assert "Self-Update installation/post processing failed ...\n" in result.stdout
    assert machine.read(LIBRARY, binary=True) == old
    assert entries(machine, "self-update-installer") == []
    assert [c["version"] for c in entries(machine, "QLXInitialize")] == ["5.0.0.0"]
    errors = [r.message for r in machine.kestrun_log().records if r.level == "ERROR"]
    assert any(m.startswith("The self-update is not installed: the image check failed: ")
               for m in errors), errors


def test_a_download_swapped_after_its_copy_is_made_changes_nothing(make_machine, tmp_path):
    # Once the copy is made she may do what she likes with her download: the checks, the attach
    # and the installer all work on the copy, so the maker's genuine update is installed.
    import base64
    machine = make_machine(dict(scenario(self_update={}), files=[
        {"path": "/private/var/macsim/her.dmg",
         "base64": base64.b64encode(her_image(tmp_path)).decode()},
        {"path": "/private/var/macsim/her.dmg.sig", "text": "bm90IGEgc2lnbmF0dXJl\n"}]))
    result, steps = probe(machine, "self-update", "/private/var/macsim/her.dmg")
    assert steps["swapped"] == [{"step": "swapped"}]
    assert steps["launch"] == [{"step": "launch", "ok": True}], result
    assert steps["version"] == [{"step": "version", "version": "5.1.0.0"}]
    attached = [c["args"] for c in entries(machine, "hdiutil") if c["args"][0] in ("verify", "attach")]
    assert attached and all(a[1].startswith(ROOT_TEMPORARY + "/kestrun.") for a in attached), attached


def test_a_signed_script_installer_runs_once_with_its_three_arguments(make_machine):
    machine = make_machine(scenario(self_update={"installer": "script"}))
    _, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": True}]
    assert entries(machine, "self-update-script") == [
        {"entry": "self-update-script", "argc": 3,
         "args": ["--mode=silent", "--action=install", "DISABLE_SKM_DESKTOPSHORTCUT"]}]
    assert len(entries(machine, "self-update-installer")) == 1
    assert steps["version"] == [{"step": "version", "version": "5.1.0.0"}]


@pytest.mark.parametrize("self_update, faults, line", [
    # No signature beside the downloaded image.
    ({"image_signature": "none"}, {},
     "The self-update is not installed: the copy failed: the image's signature: cannot open ("),
    ({"image_signature": "other_key"}, {},
     "The self-update is not installed: the image check failed: the image's "
     "signature does not verify: " + ROOT_TEMPORARY + "/kestrun."),
    ({"image": "corrupt"}, {},
     "The self-update is not installed: hdiutil verify failed: it ended with status 1"),
    ({}, {"hdiutil": {"attach": "fail"}},
     "The self-update is not installed: hdiutil attach failed: it ended with status 1"),
    ({"signature": "none"}, {},
     "The self-update installer is not run: no regular file Install.app/Contents/MacOS/Install.sig in "),
    ({"installer": "not_executable"}, {},
     "The self-update is not installed: the installer failed: it could not be started: "
     "Exec format error"),
    ({}, {"quellix_installer": {"exit": 3}},
     "The self-update is not installed: the installer failed: it ended with status 3"),
])
def test_each_refusal_of_the_self_update_says_which_step_failed_and_why(
        make_machine, self_update, faults, line):
    machine = make_machine(scenario(self_update=self_update, faults=faults))
    old = machine.read(LIBRARY, binary=True)
    _, steps = probe(machine, "self-update")
    assert steps["launch"] == [{"step": "launch", "ok": False}]
    assert machine.read(LIBRARY, binary=True) == old
    errors = [r.message for r in machine.kestrun_log().records if r.level == "ERROR"]
    assert len([m for m in errors if m.startswith(line)]) == 1, (line, errors)
