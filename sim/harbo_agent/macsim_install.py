"""Installs the substitute Harbo agent as the "Pellum Updater" bundle (com.corvane.HarboVX) and
registers the agent's own helper (com.corvane.HarboVXHelper) with the agent's bundle as its root.

Settings:
  "version": the agent bundle's CFBundleVersion (default "4.1.0")
"""

import os
import plistlib

from macsim_lib.errors import MacsimError

BUNDLE = "/Library/Application Support/Corvane/HarboVX/Application/Pellum Updater.app"
EXECUTABLE = "Pellum Updater"
REGISTERED = "/Library/Application Support/Corvane/HarboVX/Registered Products"


def install(builder, settings):
    unknown = set(settings) - {"version"}
    if unknown:
        raise MacsimError(f"substitutes.harbo_agent: unknown settings {', '.join(sorted(unknown))}")
    source = os.path.join(builder.build_dir, "sim", "harbo_agent", "harbo_agent")
    if not os.path.isfile(source):
        raise MacsimError(f"{source} is missing: build the default preset first")
    version = settings.get("version", "4.1.0")
    builder.bundle({
        "path": BUNDLE, "identifier": "com.corvane.HarboVX", "version": version,
        "short_version": version, "name": "Pellum Updater", "executable": EXECUTABLE,
        "binary": "none",
    }, "substitutes.harbo_agent")
    builder.install_file(source, f"{BUNDLE}/Contents/MacOS/{EXECUTABLE}", 0o755)
    builder.write(f"{REGISTERED}/com.corvane.HarboVXHelper.plist",
                  plistlib.dumps({"ProductRoot": BUNDLE}))
