"""Installs the substitute TarnSetup in a simulated Mac (scenario "substitutes": {"tarnsetup":
{...}}) at the place the TarnPIM wrapper starts it from.

Settings (all optional): "mode" (default "0755") and "owner" (default root) of the installed file.
How it answers comes from the "tarnsetup" object of the scenario's faults (see tarnsetup.cpp).
"""

import os

from macsim_lib.errors import MacsimError

PATH = "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/Setup"
KEYS = {"mode", "owner"}


def install(builder, settings):
    if not isinstance(settings, dict) or set(settings) - KEYS:
        raise MacsimError(f"substitutes.tarnsetup: expected an object with keys {', '.join(sorted(KEYS))}")
    source = os.path.join(builder.build_dir, "sim", "tarnsetup", "tarnsetup")
    if not os.path.isfile(source):
        raise MacsimError(f"tarnsetup: {source} is missing (build the default preset first)")
    mode = int(settings.get("mode", "0755"), 8)
    owner = builder.owner(settings.get("owner"), "substitutes.tarnsetup.owner")
    builder.install_file(source, PATH, mode, owner, shareable=True)
