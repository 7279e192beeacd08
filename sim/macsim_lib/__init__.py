"""macsim: the simulated managed Mac that Kestrun's end-to-end tests and demo run in.

    from macsim_lib import Machine
    mac = Machine.build("console_user", "/path/to/new/folder")
    result = mac.run(["kestrun", "--action=list"])   # Result(code, stdout, stderr)
    mac.kestrun_log().messages("ERROR")

See machine.py for the machine folder and the sandbox, sim/scenarios/README.md for scenarios.
"""

from .errors import MacsimError
from .kestrun_log import LogFile, Record
from .machine import Machine, Result

__all__ = ["Machine", "MacsimError", "LogFile", "Record", "Result"]
