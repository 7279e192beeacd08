"""A FIFO planted where Kestrun reads an outside file makes the run neither hang nor stop.

A reader that opened such a FIFO the ordinary way would wait for ever for a writer. Each case
plants one and runs `kestrun --action=list` with a time-out; the run must end as a run without the
file would, or with the message for a file it cannot use.
"""

import os

import pytest

CORVANE = "/Library/Application Support/Corvane"
DESKTOP_COMMON = CORVANE + "/Corvane Desktop Common"
MARLO = CORVANE + "/Feyda/Tevra/Marlo/MarloConfig.xml"
MARLO_SIG = CORVANE + "/Feyda/Tevra/Marlo/MarloConfig.sig"
QUELLIX = DESKTOP_COMMON + "/DIRAdu/Quellix.framework/Quellix"
TARNPIM = DESKTOP_COMMON + "/TarnBox/TarnPIM.dylib"

CONFIG = ('<?xml version="1.0" encoding="UTF-8"?>\n<R7Config><redirections><hostRedirections>'
          "<link><from>vyre.corvane.com</from><to>127.0.0.1:8080</to></link>"
          "</hostRedirections></redirections></R7Config>\n")
SIGNATURE = ('<?xml version="1.0" encoding="UTF-8"?>\n<Signature><FileSize>4096</FileSize>'
             "<CheckSum>AAAA</CheckSum></Signature>\n")


def folders(*paths):
    return [{"path": p, "folder": True} for p in paths]


# name: (files placed by the scenario, the path made a FIFO, a log message the run must write or
# None when the run's log must be that of a machine without the planted files)
CASES = {
    "at the configuration": (
        folders(CORVANE + "/Feyda", CORVANE + "/Feyda/Tevra", CORVANE + "/Feyda/Tevra/Marlo")
        + [{"path": MARLO_SIG, "text": SIGNATURE}],
        MARLO, None),
    "at the signature file": (
        folders(CORVANE + "/Feyda", CORVANE + "/Feyda/Tevra", CORVANE + "/Feyda/Tevra/Marlo")
        + [{"path": MARLO, "text": CONFIG}],
        MARLO_SIG, None),
    "at the Quellix library": (
        folders(CORVANE, DESKTOP_COMMON, DESKTOP_COMMON + "/DIRAdu",
                DESKTOP_COMMON + "/DIRAdu/Quellix.framework"),
        QUELLIX, f"Failed to load the Quellix library ({QUELLIX})."),
    "at the TarnPIM library": (
        folders(CORVANE, DESKTOP_COMMON, DESKTOP_COMMON + "/TarnBox")
        + [{"path": DESKTOP_COMMON + "/TarnBox/Setup", "text": "#!/bin/sh\n", "mode": "0755"}],
        TARNPIM,
        f"Failed to initialize TarnPIM wrapper, failed to load TarnPIM library ({TARNPIM})..."),
}


def messages(machine):
    return [r.message for r in machine.kestrun_log().records]


@pytest.mark.parametrize("case", list(CASES))
def test_fifo_is_refused_and_the_run_goes_on(make_machine, case):
    files, fifo, expected = CASES[case]
    without = make_machine(files=[f for f in files if f.get("folder")])
    planted = make_machine(files=files)
    os.mkfifo(planted.host_path(fifo), 0o644)

    normal = without.kestrun("--action=list", timeout=120)
    result = planted.kestrun("--action=list", timeout=120)  # a hang fails with the time-out

    # A file at a library's path that cannot be loaded is a failed check, never a missing
    # library: the Mac without it ends as that path allows, the planted one with 1.
    assert result.code == (1 if case.endswith("library") else normal.code)
    log = messages(planted)
    assert log[-4] == f"Ending the Kestrun Return Code ({result.code})"
    if expected is None:
        # A configuration that is there but cannot be used says so in one warning; nothing else
        # differs from a machine without it.
        marlo = [m for m in log if m.startswith("The Marlo configuration (")]
        assert len(marlo) == (1 if "configuration" in case or "signature" in case else 0), marlo
        assert [m for m in log if m not in marlo] == messages(without)
        assert result.stdout == normal.stdout
    else:
        assert expected in log, log
