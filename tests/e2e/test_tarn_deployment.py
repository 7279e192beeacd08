"""A whole Tarn deployment on a simulated Mac, through each route: the TarnPIM wrapper (driven by the
tarn_job program the way the pipelines drive it) downloads the media of a driver product and its
dependency from the update service, behind an authenticating proxy and the signed Marlo
redirection, and deploys them through the substitute library (5.8.x) or TarnSetup (5.9.0)."""

import json
import os
import plistlib
import shutil
import stat

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARN_JOB = os.path.join(REPO, "build", "default", "tests", "unit", "tarn", "fixtures", "tarn_job",
                        "tarn_job")
DB = "/Library/Application Support/Corvane/tovs/tarnpim.db"
PLIST = "/Applications/Corvane Orbit 2025/Corvane Orbit 2025.app/Contents/Info.plist"
USER, PASSWORD = "proxy-user", "Pr0xy-S3cret-42"
ORBIT = "ORBT:25.0:25.2.0:25.2.0.33:macuniversal"
SHARED = "CSHR:4.0:4.3.0:4.3.0.2:osx10-64"


def scenario(version, running=False):
    orbit_app = "/Applications/Corvane Orbit 2025/Corvane Orbit 2025.app"
    return {
        "users": [{"name": "alice", "admin": False}],
        "console_user": "alice",
        "tarn_products": [
            {
                "sap_code": "ORBT", "version": "25.1.0",
                "install_folder": "/Applications/Corvane Orbit 2025",
                "meta": {"Name": "Corvane Orbit 2025", "BaseVersion": "25.0",
                         "BuildVersion": "25.1.0.112", "Platform": "macuniversal",
                         "InstallLang": "en_GB", "modules": "orbit-core,orbit-sky",
                         "AppLaunch": "[InstallDir]/Corvane Orbit 2025.app/Contents/MacOS/Orbit"},
                "packages": [{"name": "OrbitCore", "version": "25.1.0.112"}],
                "references": [{"sap_code": "CSHR", "version": "4.2.0"}],
                "bundle": {"path": orbit_app, "identifier": "com.corvane.orbit.2025",
                           "executable": "Orbit", "version": "25.1.0.112",
                           "short_version": "25.1.0",
                           "binary": "runnable" if running else "macho"},
            },
            {
                "sap_code": "CSHR", "version": "4.2.0",
                "install_folder": "/Library/Application Support/Corvane/Shared Components",
                "meta": {"Name": "Corvane Shared Components", "BaseVersion": "4.0",
                         "BuildVersion": "4.2.0.9", "Platform": "osx10-64", "InstallLang": "mul"},
            },
        ],
        "substitutes": {
            "tarnpim": {"version": version, "media": [
                {"sap_code": "ORBT", "codex_version": "25.2.0", "build_version": "25.2.0.33",
                 "platform": "macuniversal", "base_version": "25.0", "size": 65536},
                {"sap_code": "CSHR", "codex_version": "4.3.0", "build_version": "4.3.0.2",
                 "platform": "osx10-64", "base_version": "4.0"},
            ]},
            "tarnsetup": {},
        },
        "marlo": {},
        "service": {"proxy": {"user": USER, "password": PASSWORD}},
        "running": [{"path": orbit_app, "args": ["infinity"]}] if running else [],
    }


def build(make_machine, version, **kwargs):
    machine = make_machine(scenario(version, **kwargs))
    shutil.copy(TARN_JOB, machine.host_path("/usr/local/bin/tarn_job"))
    return machine


def sqlite(machine, sql):
    done = machine.run(["sqlite3", "-readonly", DB, sql])
    assert done.code == 0, done.stderr
    return done.stdout.splitlines()


def read_logs(machine):
    texts = {}
    for name in ("Kestrun.log", "Tevra.log"):
        path = "/Users/alice/Library/Logs/" + name
        if machine.exists(path):
            texts[name] = machine.read(path)
    return texts


@pytest.mark.parametrize("version, setup", [("5.8.0", False), ("5.9.0", True)])
def test_whole_deployment_through_each_route(make_machine, version, setup):
    machine = build(make_machine, version)
    done = machine.run(["tarn_job", f"--proxyUserName={USER}", f"--proxyPassword={PASSWORD}",
                        ORBIT, SHARED], timeout=120)
    assert (done.code, done.stdout) == (0, "download ORBT ok\ndownload CSHR ok\ndeploy ORBT ok\n"), \
        done.stderr

    # The inventory holds the new versions, with their meta rows moved along.
    assert sqlite(machine, "SELECT SAPCode, ProductVersion, Status FROM product_installation_info "
                           "ORDER BY SAPCode") == ["CSHR|4.3.0|1", "ORBT|25.2.0|1"]
    assert sqlite(machine, "SELECT Key, Value FROM product_installation_meta_info WHERE SAPCode = "
                           "'ORBT' AND ProductVersion = '25.2.0' AND Key IN ('BaseVersion', "
                           "'BuildVersion', 'InstallLang', 'Platform', 'modules') ORDER BY Key") == [
        "BaseVersion|25.0", "BuildVersion|25.2.0.33", "InstallLang|en_GB",
        "Platform|macuniversal", "modules|orbit-core,orbit-sky"]
    assert sqlite(machine, "SELECT Value FROM product_installation_meta_info WHERE SAPCode = 'CSHR' "
                           "AND ProductVersion = '4.3.0' AND Key = 'BuildVersion'") == ["4.3.0.2"]
    assert sqlite(machine, "SELECT COUNT(*) FROM product_installation_meta_info WHERE "
                           "ProductVersion IN ('25.1.0', '4.2.0')") == ["0"]
    assert sqlite(machine, "SELECT SAPCode, ProductVersion, ReferencingSAPCode, "
                           "ReferencingProductVersion FROM product_reference_info") == [
        "CSHR|4.3.0|ORBT|25.2.0"]
    info = plistlib.loads(machine.read(PLIST, binary=True))
    assert (info["CFBundleShortVersionString"], info["CFBundleVersion"]) == ("25.2.0", "25.2.0.33")

    # The media came from the service, through the proxy with the credentials given.
    media = [r for r in machine.service_log() if r["path"].startswith("/tarn/media/")]
    assert sorted((r["method"], r["path"], r["status"], r.get("proxy_auth")) for r in media) == [
        ("GET", "/tarn/media/CSHR_4.3.0.2_osx10-64.json", 200, "ok"),
        ("GET", "/tarn/media/ORBT_25.2.0.33_macuniversal.json", 200, "ok"),
    ]
    root = "/Library/Application Support/Corvane/Kestrun/Downloads"
    orbit_media = json.loads(machine.read(root + "/ORBT_25.2.0.33_macuniversal/media.json"))
    assert (orbit_media["sapCode"], orbit_media["buildVersion"]) == ("ORBT", "25.2.0.33")

    # The install went the route the library's version chose.
    calls = machine.calls()
    library_installs = [c for c in calls if c.get("entry") == "tarnpimInstallProduct"
                        and "document" in c]
    setup_installs = [c for c in calls if c.get("entry") == "tarnpimInstallProduct"
                      and "message" in c]
    assert (len(library_installs), len(setup_installs)) == ((0, 1) if setup else (1, 0))
    deploys = [c for c in calls if c.get("entry") == "deploy"]
    assert [(d["status"], d["deployed"]) for d in deploys] == [(0, ["CSHR 4.3.0", "ORBT 25.2.0"])]

    # The password is in no log line and not on standard output; the calls log keeps it on
    # purpose, readable by root alone.
    logs = read_logs(machine)
    assert "Kestrun.log" in logs
    assert "Successfully deployed Tarn media (ORBT, 25.2.0)" in logs["Kestrun.log"]
    for name, text in logs.items():
        assert PASSWORD not in text, name
    assert PASSWORD not in done.stdout + done.stderr
    calls_log = machine.host_path("/private/var/macsim/calls.log")
    assert PASSWORD in machine.read("/private/var/macsim/calls.log")
    assert stat.S_IMODE(os.stat(calls_log).st_mode) == 0o600


@pytest.mark.parametrize("version", ["5.8.0", "5.9.0"])
def test_running_application_blocks_the_deployment_and_changes_nothing(make_machine, version):
    machine = build(make_machine, version, running=True)
    done = machine.run(["tarn_job", f"--proxyUserName={USER}", f"--proxyPassword={PASSWORD}",
                        ORBIT, SHARED], timeout=120)
    assert (done.code, done.stdout) == (2, "download ORBT ok\ndownload CSHR ok\n"
                                           "deploy ORBT failed\n"), done.stderr
    # Both products are left as they were, the one deployed before the conflict included.
    assert sqlite(machine, "SELECT SAPCode, ProductVersion FROM product_installation_info "
                           "ORDER BY SAPCode") == ["CSHR|4.2.0", "ORBT|25.1.0"]
    info = plistlib.loads(machine.read(PLIST, binary=True))
    assert info["CFBundleVersion"] == "25.1.0.112"
    log = read_logs(machine)["Kestrun.log"]
    assert "Failed to deploy Tarn media (ORBT, 25.2.0), library call returned error (7)..." in log
    if version == "5.9.0":
        # TarnSetup's errorData names the product that could not be deployed.
        assert "Successfully parsed value of Node (/errorData/ErrorProductID)) : (ORBT)..." in log


def test_download_without_the_proxy_credentials_fails_and_deploys_nothing(make_machine):
    machine = build(make_machine, "5.8.0")
    done = machine.run(["tarn_job", ORBIT], timeout=120)
    assert (done.code, done.stdout) == (2, "download ORBT failed\n"), done.stderr
    assert [r["status"] for r in machine.service_log() if r["path"].startswith("/tarn/")] == [407]
    log = read_logs(machine)["Kestrun.log"]
    assert "Failed to download Tarn media (ORBT, 25.2.0), library returned error (30)..." in log
    assert sqlite(machine, "SELECT ProductVersion FROM product_installation_info WHERE SAPCode = "
                           "'ORBT'") == ["25.1.0"]


@pytest.mark.parametrize("substitute", ["tarnpim", "tarnsetup"])
def test_a_library_or_setup_that_a_user_could_replace_counts_as_missing(make_machine, substitute):
    s = scenario("5.9.0")
    s["substitutes"][substitute]["owner"] = "alice"
    machine = make_machine(s)
    shutil.copy(TARN_JOB, machine.host_path("/usr/local/bin/tarn_job"))
    done = machine.run(["tarn_job", ORBIT], timeout=120)
    assert (done.code, done.stdout) == (1, "initialize failed\n"), done.stderr
    log = read_logs(machine)["Kestrun.log"]
    library = "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/TarnPIM.dylib"
    assert f"Failed to initialize TarnPIM wrapper, failed to load TarnPIM library ({library})..." in log
    # The library was never loaded: it made no call.
    assert [c for c in machine.calls() if c.get("entry", "").startswith("tarnpim")] == []
