"""The simulated Mac itself: what a scenario builds, the sandbox, and the update service."""

import hashlib
import json
import os
import plistlib
import stat
import struct
import subprocess

import pytest

from macsim_lib import Machine, MacsimError

INVENTORY = "/Library/Application Support/Corvane/tovs/tarnpim.db"

# Columns of the eight inventory tables (name, type, position in the primary key).
TABLES = {
    "product_installation_info": [
        ("SAPCode", "varchar(36)", 1), ("ProductVersion", "varchar(36)", 2),
        ("ProcessorFamily", "varchar(36)", 3), ("Status", "INT", 0)],
    "package_installation_info": [
        ("SAPCode", "varchar(36)", 1), ("ProductVersion", "varchar(36)", 2),
        ("ProcessorFamily", "varchar(36)", 3), ("PackageName", "varchar(36)", 4),
        ("PackageVersion", "varchar(36)", 5)],
    "product_installation_meta_info": [
        ("SAPCode", "varchar(36)", 1), ("ProductVersion", "varchar(36)", 2),
        ("ProcessorFamily", "varchar(36)", 3), ("Key", "TEXT", 4), ("Value", "TEXT", 0)],
    "package_installation_meta_info": [
        ("SAPCode", "varchar(36)", 1), ("ProductVersion", "varchar(36)", 2),
        ("ProcessorFamily", "varchar(36)", 3), ("PackageName", "varchar(36)", 4),
        ("PackageVersion", "varchar(36)", 5), ("Key", "TEXT", 6), ("Value", "TEXT", 0)],
    "product_reference_info": [
        ("SAPCode", "varchar(36)", 1), ("ProductVersion", "varchar(36)", 2),
        ("ProcessorFamily", "varchar(36)", 3), ("ReferencingSAPCode", "varchar(36)", 4),
        ("ReferencingProductVersion", "varchar(36)", 5),
        ("ReferencingProcessorFamily", "varchar(36)", 6), ("Type", "varchar", 0)],
    "Package_reference_info": [
        ("PackageName", "varchar(36)", 1), ("PackageVersion", "varchar(36)", 2),
        ("SAPCode", "varchar(36)", 3), ("ProductVersion", "varchar(36)", 4),
        ("ProcessorFamily", "varchar(36)", 5), ("Type", "TEXT", 0)],
    "user_action_info": [
        ("SAPCode", "varchar(36)", 1), ("ProductVersion", "varchar(36)", 2),
        ("ProcessorFamily", "varchar(36)", 3), ("Action", "TEXT", 4), ("TimeOfAction", "TEXT", 5)],
    "pim_meta": [("Key", "TEXT", 1), ("Value", "TEXT", 0)],
}


def sqlite(db, sql):
    done = subprocess.run(["sqlite3", "-readonly", db, sql], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.scenario("managed_mac")
def test_inventory_holds_the_schema_2_tables_and_the_products(machine, tarnpim):
    db = machine.host_path(INVENTORY)
    assert sqlite(db, "select name from sqlite_master where type = 'table' order by name").split() == sorted(TABLES)
    assert sqlite(db, "select Key, Value from pim_meta order by Key") == (
        "schema_compatibility_version|1\nschema_version|2\n")
    for table, columns in TABLES.items():
        info = sqlite(db, f"select name, type, pk from pragma_table_info('{table}')")
        assert info == "".join(f"{n}|{t}|{k}\n" for n, t, k in columns), table

    assert tarnpim.execute("select * from product_installation_info order by SAPCode").fetchall() == [
        ("CSHR", "4.2.0", "64Bit", 1), ("ORBT", "25.1.0", "64Bit", 1)]
    # ORBT depends on CSHR: the referenced product first, the referencing one in the last columns.
    assert tarnpim.execute("select * from product_reference_info").fetchall() == [
        ("CSHR", "4.2.0", "64Bit", "ORBT", "25.1.0", "64Bit", "Required")]
    meta = dict(tarnpim.execute(
        "select Key, Value from product_installation_meta_info where SAPCode = 'ORBT'").fetchall())
    assert meta["InstallDir"] == "/Applications/Corvane Orbit 2025"  # from the install folder
    assert meta["Platform"] == "macuniversal"
    assert tarnpim.execute("select PackageName, Type from Package_reference_info").fetchall() == [
        ("SharedCore_stripped", "Package")]
    assert os.path.isdir(machine.host_path("/Applications/Corvane Orbit 2025"))


def macho_archs(data):
    """The CPU types of a Mach-O file, thin or universal."""
    if data[:4] == b"\xca\xfe\xba\xbe":
        count = struct.unpack(">I", data[4:8])[0]
        return [struct.unpack(">5I", data[8 + 20 * i:28 + 20 * i])[0] for i in range(count)]
    assert data[:4] in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe")
    return [struct.unpack("<I", data[4:8])[0]]


X86_64, ARM64 = 0x01000007, 0x0100000C


@pytest.mark.scenario("managed_mac")
def test_bundles_read_back(machine):
    pdf_editor = [{"CFBundleTypeExtensions": ["pdf"], "CFBundleTypeName": "PDF document",
                   "CFBundleTypeRole": "Editor"}]
    cases = [
        # bundle, expected Info.plist entries, executable's architectures
        ("/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app",
         {"CFBundleIdentifier": "com.corvane.Pellum.Pro", "CFBundleVersion": "24.001.20604",
          "CFBundleDocumentTypes": pdf_editor}, [X86_64, ARM64]),
        ("/Applications/Corvane Lectra.app",
         {"CFBundleIdentifier": "com.corvane.Lectra", "CFBundleExecutable": "Corvane Lectra",
          "CFBundleDocumentTypes": pdf_editor}, [ARM64]),
        ("/Applications/Utilities/Corvane Skyloom/SKL/Skyloom.app",
         {"CFBundleVersion": "6.2.0.587", "CFBundleShortVersionString": "6.2.0"}, [X86_64, ARM64]),
        ("/Library/Application Support/Corvane/Corvane Desktop Common/CVDS/Corvane Desktop Service.app",
         {"CFBundleExecutable": "Corvane Desktop Service"}, [X86_64]),
        ("/Applications/Corvane Orbit 2025/Corvane Orbit 2025.app",
         {"CFBundleIdentifier": "com.corvane.orbit.2025", "CFBundleShortVersionString": "25.1.0"},
         [X86_64, ARM64]),
    ]
    for bundle, entries, archs in cases:
        with open(machine.host_path(bundle + "/Contents/Info.plist"), "rb") as f:
            info = plistlib.load(f)
        assert {k: info.get(k) for k in entries} == entries, bundle
        executable = machine.read(f"{bundle}/Contents/MacOS/{info['CFBundleExecutable']}", binary=True)
        assert macho_archs(executable) == archs, bundle
    with open(machine.host_path("/System/Library/CoreServices/SystemVersion.plist"), "rb") as f:
        assert plistlib.load(f)["ProductVersion"] == "14.4.1"
    with open(machine.host_path("/Users/alice/Library/Preferences/.GlobalPreferences.plist"), "rb") as f:
        assert plistlib.load(f) == {"AppleLanguages": ["en-GB", "de-DE"], "AppleLocale": "en_GB"}


@pytest.mark.parametrize("scenario, owner", [("console_user", "alice"), ("no_console_user", "root")])
def test_users_and_console_inside(make_machine, scenario, owner):
    machine = make_machine(scenario)
    result = machine.run(["sh", "-c", "stat -c %U /dev/console; id -un alice; echo ~alice; "
                          "readlink /tmp /var; ls -d /var/root"])
    assert result == (0, f"{owner}\nalice\n/Users/alice\nprivate/tmp\nprivate/var\n/var/root\n", "")


@pytest.mark.scenario("managed_mac", faults={"service": {"/media/ORBT_25.2.0_macuniversal.dmg": {"status": 503}}})
def test_service_serves_its_folder_and_logs_each_request(machine):
    cases = [
        ("/core/v4/products/all", "200", '<?xml version="1.0" encoding="UTF-8"?>\n<products/>\n'),
        ("/core/v4/missing", "404", ""),
        ("/../machine.json", "404", ""),  # nothing outside the service folder is served
        ("/media/ORBT_25.2.0_macuniversal.dmg?x=1", "503", ""),  # an injected fault wins
    ]
    script = "".join(
        f"curl -sS --path-as-is -o /tmp/body -w '%{{http_code}}\\n' http://127.0.0.1:8080{path}; cat /tmp/body; "
        for path, _, _ in cases)
    result = machine.run(["sh", "-c", script])
    assert result.code == 0, result.stderr
    assert result.stdout == "".join(f"{status}\n{body}" for _, status, body in cases)
    log = machine.service_log()
    assert [(e["method"], e["path"], e["status"]) for e in log] == [
        ("GET", path, int(status)) for path, status, _ in cases]
    assert log[0]["headers"]["Host"] == "127.0.0.1:8080"


def listing(path):
    return sorted(os.listdir(path)) if os.path.isdir(path) else None


def test_sandbox_leaves_the_host_alone(machine):
    probe = f"macsim-probe-{os.getpid()}"
    watched = ["/Library", "/Users", "/Applications", "/tmp", "/var/tmp"]
    before = {p: listing(p) for p in watched}
    folders = ["/tmp", "/private/tmp", "/var/tmp", "/Library", "/Users", "/Applications"]
    result = machine.run(["sh", "-c", "".join(f"touch '{d}/{probe}' && " for d in folders) + "true"])
    assert result == (0, "", "")
    for path in folders:
        assert machine.exists(f"{path}/{probe}"), path
    after = {p: listing(p) for p in watched}
    for path in watched:
        if path in ("/tmp", "/var/tmp"):  # other programs on the host use these meanwhile
            assert probe not in (after[path] or []), path
        else:
            assert after[path] == before[path], path


def test_two_machines_side_by_side_are_isolated(make_machine):
    a = make_machine(service={"files": {"/who": {"text": "A"}}})
    b = make_machine(service={"files": {"/who": {"text": "B"}}})
    # A makes a semaphore and a named pipe, reports the semaphore's key, then waits for a line
    # on its standard input before it asks its own service who it is.
    first = a.popen(
        ["sh", "-c", "ipcmk -S 1 >/dev/null && mkfifo /tmp/pipe-a && "
         "ipcs -s | awk '$1 ~ /^0x/ {print $1}' && read x && curl -sS http://127.0.0.1:8080/who"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        key = first.stdout.readline().strip()
        assert key.startswith("0x"), key
        second = b.run(["sh", "-c", "ipcs -s | awk '$1 ~ /^0x/ {print $1}'; ls /tmp; "
                        "curl -sS http://127.0.0.1:8080/who"])
        assert second == (0, "B", "")  # no semaphore, no pipe, its own service
        host = subprocess.run(["ipcs", "-s"], capture_output=True, text=True, timeout=60).stdout
        assert key not in host.split()
        out, err = first.communicate("go\n", timeout=120)
        assert (first.returncode, out) == (0, "A"), err
    finally:
        if first.poll() is None:
            first.kill()
            first.communicate()


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"colour": "blue"}, "scenario: unknown keys colour"),
        ({"console_user": "carol"}, "console_user: 'carol' is not one of the users"),
        ({"files": [{"path": "/etc/hosts", "text": ""}]}, "'/etc/hosts' is outside the machine"),
        ({"files": [{"path": "/Library/x", "text": "", "size": 3}]}, "give exactly one of"),
        ({"tarn_products": [{"sap_code": "ORBT"}]}, "tarn_products[0].version: expected a text"),
        ({"pdf_apps": [{"product": "viewer"}]}, "product must be pellum or lectra"),
        ({"substitutes": {"nosuch": {}}}, "substitutes: no substitute named 'nosuch'"),
        ({"system_proxy": {"host": "127.0.0.1", "port": 0}}, "system_proxy: expected"),
        ({"system_proxy": {"host": "127.0.0.1"}}, "system_proxy: expected"),
        # a link placed by the scenario must not let a later file land on the host
        ({"files": [{"path": "/Library/x", "symlink": "/etc"}, {"path": "/Library/x/passwd", "text": ""}]},
         "/Library/x/passwd: a link on the way leads outside the machine"),
    ],
)
def test_bad_scenarios_are_refused_with_a_reason(tmp_path, overrides, message):
    folder = tmp_path / "mac"
    with pytest.raises(MacsimError) as error:
        Machine.build("console_user", folder, overrides=overrides)
    assert message in str(error.value)
    assert not folder.exists()  # a failed build leaves nothing behind


def test_files_are_placed_verbatim(tmp_path):
    (tmp_path / "scenario").mkdir()
    (tmp_path / "scenario" / "payload.bin").write_bytes(b"\x00\xffpayload")
    (tmp_path / "scenario" / "site").mkdir()
    (tmp_path / "scenario" / "site" / "feed.xml").write_text("<feed/>")
    cases = [
        # file entry, expected bytes (None: check the property list instead)
        ({"path": "/Library/a.txt", "text": "héllo\n"}, "héllo\n".encode()),
        ({"path": "/tmp/b.bin", "base64": "AP9wYXlsb2Fk"}, b"\x00\xffpayload"),
        ({"path": "/var/c.json", "json": {"k": [1]}}, b'{\n  "k": [\n    1\n  ]\n}\n'),
        ({"path": "/Users/alice/d.bin", "source": "payload.bin", "owner": "alice", "mode": "0600"},
         b"\x00\xffpayload"),
        ({"path": "/Library/e.media", "size": 5}, b"macsi"),
        ({"path": "/Library/Preferences/f.plist", "plist": {"On": True, "Blob": {"$data": "AP8="}},
          "plist_format": "binary"}, None),
    ]
    scenario_file = tmp_path / "scenario" / "mac.json"
    scenario_file.write_text(json.dumps({
        "users": [{"name": "alice"}],
        "files": [entry for entry, _ in cases],
        "service": {"folder": "site", "files": {"/core/x": {"text": "x"}}},
    }))
    machine = Machine.build(str(scenario_file), tmp_path / "mac")
    for entry, expected in cases:
        data = machine.read(entry["path"], binary=True)
        if expected is None:
            assert data.startswith(b"bplist00")
            assert plistlib.loads(data) == {"On": True, "Blob": b"\x00\xff"}
        else:
            assert data == expected, entry
    owned = os.stat(machine.host_path("/Users/alice/d.bin"))
    assert (owned.st_uid, stat.S_IMODE(owned.st_mode)) == (501, 0o600)
    result = machine.run(["sh", "-c", "curl -sS http://127.0.0.1:8080/feed.xml http://127.0.0.1:8080/core/x"])
    assert result == (0, "<feed/>x", "")


@pytest.mark.scenario(
    "console_user",
    pdf_apps=[{"product": "pellum", "version": "24.001.20604", "binary": "runnable"}],
    running=[{"path": "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app", "user": "alice"}],
)
def test_running_applications_are_up_before_the_command(machine):
    result = machine.run(["sh", "-c", "for p in /proc/[0-9]*; do e=$(readlink $p/exe) && "
                          "case $e in *.app/*) echo \"$(stat -c %U $p) $e\";; esac; done"])
    assert result == (0, "alice /Applications/Corvane Pellum Pro/Corvane Pellum Pro.app/Contents/"
                         "MacOS/Corvane Pellum Pro\n", "")


@pytest.mark.scenario("console_user", running=[{"path": "/Applications/Nothing.app"}])
def test_running_application_that_is_missing_is_reported(machine):
    with pytest.raises(MacsimError, match="Nothing.app has no readable Info.plist"):
        machine.run(["true"])


def test_command_line_builds_runs_and_passes_the_status_on(tmp_path):
    macsim = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "sim", "macsim")
    folder = str(tmp_path / "mac")

    def call(*args):
        done = subprocess.run([macsim, *args], capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout, done.stderr

    assert call("build", "console_user", folder) == (0, "", "")
    assert call("run", folder, "--user", "alice", "--", "sh", "-c", "id -un; exit 7") == (7, "alice\n", "")
    # macsim's own failures end with 125, none of Kestrun's return codes.
    assert call("run", folder, "--", "no-such-program") == (
        125, "", "macsim: cannot run no-such-program: No such file or directory\n")
    assert call("build", "console_user", folder) == (
        125, "", f"macsim: {folder} exists and is not an empty folder\n")
    assert call("run", folder, "--kestrun", "/nonexistent/kestrun", "--", "kestrun", "-h") == (
        125, "", "macsim: build kestrun first: the kestrun binary /nonexistent/kestrun does not exist\n")
    code, out, err = call("frobnicate")
    assert (code, out) == (125, "") and "invalid choice: 'frobnicate'" in err
    # bubblewrap failing to set the machine up is macsim's failure too, not the command's 1.
    os.rename(os.path.join(folder, "usrbin"), os.path.join(folder, "usrbin.moved"))
    code, out, err = call("run", folder, "--", "true")
    assert (code, out) == (125, "")
    assert err.endswith("macsim: bubblewrap could not set up the machine (see its message above)\n")


def test_a_machine_without_a_kestrun_binary_says_build_kestrun_first(tmp_path, monkeypatch):
    import macsim_lib.machine as machine_module
    monkeypatch.setattr(machine_module, "DEFAULT_KESTRUN", str(tmp_path / "not-built" / "kestrun"))
    mac = Machine.build("console_user", str(tmp_path / "mac"))
    with pytest.raises(MacsimError, match="build kestrun first: .*not-built/kestrun does not exist"):
        mac.kestrun("--action=list")
    # Reached another way, the empty mount point says the same instead of "Exec format error".
    result = mac.run(["sh", "-c", "kestrun --action=list"])
    assert (result.code, result.stdout) == (125, "")
    assert result.stderr == "macsim: build kestrun first: no kestrun binary is mounted in this machine\n"


def test_machines_share_the_substitutes_read_only_from_one_store(tmp_path, kestrun_binary):
    store = tmp_path / "store"
    ostle = "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/Ostle.dylib"
    built = os.path.join(os.path.dirname(kestrun_binary), "sim", "ostle", "libostle.so")
    with open(built, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    macs = [Machine.build("out_of_date_mac", tmp_path / f"mac{i}", kestrun=kestrun_binary,
                          shared_store=str(store)) for i in (1, 2)]
    # One copy in the store for both machines, an empty stand-in in each machine's tree.
    assert len([n for n in os.listdir(store) if n.startswith(digest)]) == 1
    for mac in macs:
        assert os.path.getsize(mac.host_path(ostle)) == 0
        # Inside, the library is whole and root's 0755 as installed, and not even root may change
        # it: what one Mac's run does cannot reach another's.
        inside = mac.run(["sh", "-c", f"stat -c '%u %a' '{ostle}'; sha256sum '{ostle}'; "
                                      f"echo x >> '{ostle}'"])
        owner_mode, summed = inside.stdout.splitlines()[:2]
        assert owner_mode == "0 755" and summed.split()[0] == digest
        assert inside.code != 0 and "Read-only file system" in inside.stderr
