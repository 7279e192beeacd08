"""The size of a Mac changes nothing that a list says.

A list with the debug log on, on an out-of-date Mac with 1,000 and with 50,000 further installed
Tarn products, must print what expected/list_of_a_large_mac.txt holds: the exit status, the
standard output and every log line's level and message (the time, thread and user fields vary
from run to run). The text was written by the program as it stood before the installed products
were read in batches and made into records without their XML elements; none of the further
products has an update, so none of them appears in it.
"""

import os

import pytest

from macsim_lib import Machine
from macsim_lib.scenario import with_many_products

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected",
                        "list_of_a_large_mac.txt")


@pytest.mark.parametrize("products", [1000, 50000])
def test_a_large_mac_lists_and_logs_what_it_always_did(tmp_path, kestrun_binary, products):
    mac = Machine.build(with_many_products("out_of_date_mac", products), tmp_path / "mac",
                        kestrun=kestrun_binary)
    switch = mac.host_path("/Users/alice/Library/Logs/Feyda.debug")
    os.makedirs(os.path.dirname(switch), exist_ok=True)
    open(switch, "w").close()
    result = mac.kestrun("--action=list")
    said = f"code {result.code}\n{result.stdout}\n"
    said += "".join(f"{r.level} {r.message}\n" for r in mac.kestrun_log().records)
    with open(EXPECTED, encoding="utf-8") as f:
        expected = f.read()
    assert said == expected
