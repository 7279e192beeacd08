"""Fixtures for running the real kestrun binary on a simulated managed Mac.

  machine        a machine built in a fresh temporary folder from the scenario named by the test's
                 @pytest.mark.scenario("name", key=value...) marker (default: console_user);
                 keyword arguments replace top-level keys of the scenario
  make_machine   make_machine("name" or dict, **overrides) builds further machines for one test
  tarnpim        an open sqlite3 connection to the machine's tarnpim.db, closed afterwards

A machine (sim/macsim_lib/machine.py) gives:
  machine.kestrun("--action=list", user=None) -> Result(code, stdout, stderr)
  machine.run(["cmd", ...], user=None, env=None, timeout=300) -> Result(code, stdout, stderr)
  machine.popen([...]) for a command that runs beside the test
  machine.kestrun_log(user=None) -> LogFile (.records with .level/.message..., .headers,
                 .messages(level)); machine.kestrun_log_path() is its path inside the machine
  machine.calls(), machine.service_log() -> lists of dicts (one per JSON line)
  machine.host_path("/Users/alice/..."), machine.read(path), machine.exists(path)

The kestrun binary is build/default/kestrun of this checkout, or $KESTRUN_BINARY.
"""

import itertools
import os
import sys

import pytest

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "sim"))

from macsim_lib import Machine  # noqa: E402

KESTRUN = os.environ.get("KESTRUN_BINARY", os.path.join(REPO, "build", "default", "kestrun"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "scenario(name, **overrides): the scenario the machine fixture is built from"
    )
    # The machines live under build/, not in /tmp where pytest would keep the last few runs.
    if not config.option.basetemp:
        config.option.basetemp = os.path.join(REPO, "build", "e2e-tmp")


@pytest.fixture(scope="session")
def kestrun_binary():
    if not os.path.isfile(KESTRUN):
        pytest.fail(f"{KESTRUN} is missing: build it first (scripts/test does)")
    return KESTRUN


@pytest.fixture
def make_machine(tmp_path, kestrun_binary):
    numbers = itertools.count(1)

    def make(scenario="console_user", **overrides):
        folder = tmp_path / f"mac{next(numbers)}"
        return Machine.build(scenario, folder, overrides=overrides, kestrun=kestrun_binary)

    return make


@pytest.fixture
def machine(request, make_machine):
    marker = request.node.get_closest_marker("scenario")
    if marker is None:
        return make_machine()
    return make_machine(*marker.args, **marker.kwargs)


@pytest.fixture
def tarnpim(machine):
    connection = machine.tarnpim()
    yield connection
    connection.close()
