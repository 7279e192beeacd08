"""The scenario key "marlo": a MarloConfig.xml signed with the test key, pointing the maker's hosts
at the simulated service; checked with the signing tool and with the independent Python signer."""

import os
import re
import subprocess

import pytest

from macsim_lib import MacsimError

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFIG = "/Library/Application Support/Corvane/Feyda/Tevra/Marlo/MarloConfig.xml"
SIGNATURE = CONFIG[:-3] + "sig"
PUBLIC_KEY = os.path.join(REPO, "sim", "keys", "marlo-test-public.der")
PYSIGN = os.path.join(REPO, "tests", "unit", "config", "fixtures", "marlo_pysign.py")


def sampling():
    """The sampling plan compiled into Kestrun, in the order marlo_pysign.py takes it."""
    with open(os.path.join(REPO, "src", "config", "marlo_sampling.h"), encoding="utf-8") as f:
        text = f.read()
    values = {"kKiB": 1024}
    for name, expression in re.findall(r"constexpr uint64_t (k\w+) = ([^;]+);", text):
        values[name] = eval(expression, {}, dict(values))
    names = ("kSamplingThreshold", "kPieceSize", "kMediumFrom", "kLargeFrom", "kSmallStride",
             "kMediumStride", "kLargeStride")
    return ",".join(str(values[name]) for name in names)


def verify(machine):
    done = subprocess.run(["/usr/bin/python3", PYSIGN, "verify", "--key", PUBLIC_KEY,
                           "--sampling", sampling(), machine.host_path(CONFIG)],
                          capture_output=True, text=True, timeout=60)
    return done.returncode == 0


@pytest.mark.scenario("console_user", marlo={})
def test_default_configuration_redirects_the_makers_hosts_and_verifies(machine):
    text = machine.read(CONFIG)
    for host in ("vyre.corvane.com", "cdn.corvane.com", "quellix.corvane.com", "harbo.corvane.com"):
        assert f"<link><from>https://{host}</from><to>http://127.0.0.1:8080</to></link>" in text
    assert verify(machine)
    for path in (CONFIG, SIGNATURE):
        info = os.stat(machine.host_path(path))
        assert (info.st_uid, info.st_mode & 0o777) == (0, 0o644)
    assert os.stat(machine.host_path("/private/var/macsim/calls.log")).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("signature, exists, valid", [
    ("none", False, False),
    ("tampered", True, False),    # one byte changed after signing, same size
    ("wrong_size", True, False),  # a byte added after signing
])
def test_broken_signatures(make_machine, signature, exists, valid):
    machine = make_machine("console_user", marlo={"signature": signature,
                                                  "links": [{"from": "a.example", "to": "b"}]})
    assert machine.exists(SIGNATURE) == exists
    assert verify(machine) == valid
    assert "<from>a.example</from>" in machine.read(CONFIG)


def test_marlo_key_is_checked(make_machine):
    with pytest.raises(MacsimError, match="marlo"):
        make_machine("console_user", marlo={"signature": "maybe"})
    with pytest.raises(MacsimError, match="marlo.links"):
        make_machine("console_user", marlo={"links": [{"from": 1}]})


PRIVATE_KEY = os.path.join(REPO, "sim", "keys", "marlo-test-private.FIXTURE-ONLY.der")
NOT_APPLIED = f"The Marlo configuration ({CONFIG}) is not applied: "


@pytest.mark.parametrize("marlo, broken, reason", [
    ({}, False, None),                  # signed with the key of the build: applied, no warning
    (None, False, None),                # no configuration at all: nothing to say
    ({"signature": "none"}, False, "no signature file"),
    ({"signature": "wrong_size"}, False, "size differs"),
    ({"signature": "tampered"}, False, "signature does not verify"),
    # Signed correctly (by the independent signer, as marlo-sign refuses it) but not XML.
    ({}, True, "not well-formed"),
])
def test_a_configuration_that_is_not_applied_says_why_in_the_log(make_machine, marlo, broken,
                                                                  reason):
    machine = make_machine("console_user", marlo=marlo)
    if broken:
        with open(machine.host_path(CONFIG), "w") as f:
            f.write("<R7Config><redirections></R7Config>\n")
        done = subprocess.run(["/usr/bin/python3", PYSIGN, "sign", "--key", PRIVATE_KEY,
                               "--sampling", sampling(), machine.host_path(CONFIG)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert verify(machine)
    machine.kestrun("--action=list")
    warnings = [r.message for r in machine.kestrun_log().records
                if r.level == "WARN" and r.message.startswith("The Marlo configuration")]
    assert warnings == ([NOT_APPLIED + reason + "."] if reason else [])
