"""Every shipped scenario places its configuration files where Kestrun reads them, and a run
reads each of them: the updater override file, the administrator preference file and the signed
Marlo configuration."""

import glob
import json
import os

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORVANE = "/Library/Application Support/Corvane"
READ_AT = {
    "CorvaneUpdater.Overrides": CORVANE + "/CVAMUpdater/1.0/CorvaneUpdater.Overrides",
    "CorvaneUpdaterAdminPrefs.dat": CORVANE + "/CVAMUpdaterInventory/1.0/CorvaneUpdaterAdminPrefs.dat",
    "MarloConfig.xml": CORVANE + "/Feyda/Tevra/Marlo/MarloConfig.xml",
}
SCENARIOS = sorted(glob.glob(os.path.join(REPO, "sim", "scenarios", "*.json")))


def configuration_files(scenario):
    """The configuration files a scenario ships: name -> machine path."""
    shipped = {}
    for f in scenario.get("files", []):
        name = os.path.basename(f["path"])
        if name in READ_AT:
            shipped[name] = f["path"]
    if scenario.get("marlo") is not None:
        shipped["MarloConfig.xml"] = READ_AT["MarloConfig.xml"]
    return shipped


@pytest.mark.parametrize("path", SCENARIOS, ids=[os.path.basename(p)[:-5] for p in SCENARIOS])
def test_scenario_places_its_configuration_where_a_run_reads_it(make_machine, path):
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    shipped = configuration_files(scenario)
    for name, where in shipped.items():
        assert where == READ_AT[name], f"{name} lies at {where}, Kestrun reads {READ_AT[name]}"
    if not shipped or scenario.get("console_user") is None:
        return  # nothing to read, or no console user whose log folder holds the debug switch
    home = next(u.get("home", "/Users/" + u["name"]) for u in scenario["users"]
                if u["name"] == scenario["console_user"])
    debug = {"path": home + "/Library/Logs/Feyda.debug", "text": "",
             "owner": scenario["console_user"]}
    machine = make_machine(path, files=scenario.get("files", []) + [debug])
    result = machine.kestrun("--action=list", timeout=600)
    messages = [r.message for r in machine.kestrun_log().records]
    text = "\n".join(messages)
    if "CorvaneUpdater.Overrides" in shipped:
        where = READ_AT["CorvaneUpdater.Overrides"]
        assert f"Vyre override file does not exist ... ({where})" not in text
        assert (f"Failed to find the Vyre override details ...({where})" in text
                or "The Vyre override url derived from redirection file is" in text), result
    if "CorvaneUpdaterAdminPrefs.dat" in shipped:
        assert "Initializing Quellix Library..." in text
        assert "Quellix preference file does not exist." not in text
    if "MarloConfig.xml" in shipped:
        # The signed configuration is read and its redirection applied to the catalog address.
        assert "Redirected Vyre URL: (http://127.0.0.1:8080/core/v4/products/all) " in messages, result
