"""The Tarn catalog on a simulated Mac: kestrun --action=list loads the substitute Ostle library,
which fetches the Vyre catalog from the update service (reachable only through the machine's
signed Marlo redirection) and answers the updates that apply to the products of tarnpim.db."""

import os
import re

PASSWORD = "Ostle-Pr0xy-77"
PRODUCTS = [
    {"sap_code": "ORBT", "version": "25.1.0",
     "meta": {"Name": "Corvane Orbit 2025", "BaseVersion": "25.0", "BuildVersion": "25.1.0.112",
              "Platform": "macuniversal", "InstallLang": "en_GB"}},
    {"sap_code": "CSHR", "version": "4.2.0",
     "meta": {"Name": "Corvane Shared Components", "BaseVersion": "4.0",
              "BuildVersion": "4.2.0.9", "Platform": "osx10-64", "InstallLang": "mul"}},
    {"sap_code": "SKYP", "version": "3.1",  # already at the catalog's version
     "meta": {"Name": "Corvane Skypad", "BaseVersion": "3.0", "Platform": "osx10-64"}},
]
CATALOG = [
    {"sap_code": "ORBT", "codex_version": "25.2.0", "build_version": "25.2.0.33",
     "base_version": "25.0", "platform": "macuniversal", "build_guid": "g-orbt",
     "dependencies": [{"sap_code": "CSHR", "codex_version": "4.3.0"}]},
    {"sap_code": "ORBT", "codex_version": "25.1.5", "build_version": "25.1.5.2",
     "base_version": "25.0", "platform": "macuniversal", "build_guid": "g-older"},
    {"sap_code": "CSHR", "codex_version": "4.3.0", "build_version": "4.3.0.2",
     "base_version": "4.0", "platform": "osx10-64", "build_guid": "g-cshr"},
    {"sap_code": "SKYP", "codex_version": "3.1", "build_version": "3.1.0.1",
     "base_version": "3.0", "platform": "osx10-64", "build_guid": "g-skyp"},
]


def scenario(marlo=None, ostle=None):
    return {
        "users": [{"name": "alice", "admin": False}],
        "console_user": "alice",
        "tarn_products": PRODUCTS,
        "substitutes": {
            "quellix": {}, "tarnpim": {"version": "5.8.0"}, "tarnsetup": {},
            "ostle": dict({"catalogs": {"/core/v4/products/all": CATALOG}}, **(ostle or {})),
        },
        "marlo": {} if marlo is None else marlo,
    }


def ostle_calls(machine):
    return [c for c in machine.calls() if c.get("library") == "ostle"]


def leftover_temp_folders(machine):
    folder = machine.host_path("/private/tmp")
    uuid = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$", re.I)
    return [name for name in os.listdir(folder) if uuid.match(name)]


def test_the_catalog_comes_from_the_service_through_the_signed_redirection(make_machine):
    machine = make_machine(scenario())
    result = machine.kestrun("--action=list", "--proxyUserName=proxy-user",
                             f"--proxyPassword={PASSWORD}", timeout=120)
    assert result.code == 0, result
    assert "Following Updates are applicable on the system :\n" \
           "\t\t(CSHR/4.3.0.2/osx10-64)\n\t\t(ORBT/25.2.0.33/macuniversal)\n" in result.stdout

    calls = ostle_calls(machine)
    entries = [c["entry"] for c in calls]
    assert entries == ["ostleCreateSession", "ostleDownloadProductVyre", "ostleParseProductVyre",
                       "ostleGetLatestApplicableUpdates", "ostleTerminateSession"]
    download = calls[1]["args"]
    assert download["url"] == "http://127.0.0.1:8080/core/v4/products/all"
    assert (download["options"], download["platformFlags"]) == (21, 76)
    assert (download["clientId"], download["proxyUserName"]) == ("KSR_4_0_2", "proxy-user")
    assert calls[2]["args"]["platformFlags"] == 76
    requests = [r for r in machine.service_log() if r["path"] == "/core/v4/products/all"]
    assert [r["status"] for r in requests] == [200]

    log = machine.kestrun_log()
    messages = [r.message for r in log.records]
    assert "Total 2 driver product updates found in Ostle response" in messages
    assert not any(PASSWORD in line for line in machine.read(machine.kestrun_log_path()).splitlines())
    assert PASSWORD not in result.stdout + result.stderr
    assert leftover_temp_folders(machine) == []
    info = os.stat(machine.host_path("/private/var/macsim/calls.log"))
    assert info.st_mode & 0o777 == 0o600


def test_without_a_redirection_of_the_catalog_host_the_service_is_out_of_reach(make_machine):
    # The maker's other hosts lead to the service, so the run gets as far as the catalog.
    others = [{"from": "https://" + host, "to": "http://127.0.0.1:8080"}
              for host in ("cdn.corvane.com", "quellix.corvane.com", "harbo.corvane.com")]
    machine = make_machine(scenario(marlo={"links": others}))
    machine.kestrun("--action=list", timeout=120)
    download = [c for c in ostle_calls(machine) if c["entry"] == "ostleDownloadProductVyre"]
    assert len(download) == 1
    assert download[0]["args"]["url"] == "https://vyre.corvane.com/core/v4/products/all"
    assert download[0]["result"] == 2
    assert not any(r["path"] == "/core/v4/products/all" for r in machine.service_log())
    messages = [r.message for r in machine.kestrun_log().records]
    assert "Failed to fetch the Vyre XML content (2)..." in messages
    assert leftover_temp_folders(machine) == []


def test_a_library_beside_kestrun_comes_first(make_machine):
    machine = make_machine(scenario(ostle={"location": "beside"}))
    result = machine.kestrun("--action=list", timeout=120)
    assert result.code == 0, result
    messages = [r.message for r in machine.kestrun_log().records]
    assert "Ostle library found in parallel path(/usr/local/bin/Ostle.dylib) ..." in messages
    assert len(ostle_calls(machine)) == 5


def test_a_library_that_a_user_can_replace_is_not_loaded(make_machine):
    # alice owns the library in TarnBox, and could have put her own code there.
    machine = make_machine(scenario(ostle={"owner": "alice"}))
    machine.kestrun("--action=list", timeout=120)
    assert ostle_calls(machine) == []
    messages = [r.message for r in machine.kestrun_log().records]
    assert "Ostle library is missing." in messages
    assert any(m.startswith("Ignoring the Ostle library at /Library/Application Support/Corvane/"
                            "Corvane Desktop Common/TarnBox/Ostle.dylib") for m in messages)
