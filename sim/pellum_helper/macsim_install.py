"""Installs the substitute PellumUpdateHelper library where Kestrun looks for it.

Settings:
  "interface": "current" (both entry points, default) or "older" (only CheckUpdatesForProductViaKSR)
  "owner": a user name (default root), to give the file to another user
  "mode": the file's mode as an octal text (default "0755")
"""

import os

from macsim_lib.errors import MacsimError

PATH = "/Library/Application Support/Corvane/HarboVX/Application/PellumUpdateHelperLib.dylib"
BUILDS = {"current": "libpellum_helper.so", "older": "libpellum_helper_older.so"}


def install(builder, settings):
    unknown = set(settings) - {"interface", "owner", "mode"}
    if unknown:
        raise MacsimError(f"substitutes.pellum_helper: unknown settings {', '.join(sorted(unknown))}")
    interface = settings.get("interface", "current")
    if interface not in BUILDS:
        raise MacsimError('substitutes.pellum_helper.interface: "current" or "older"')
    source = os.path.join(builder.build_dir, "sim", "pellum_helper", BUILDS[interface])
    if not os.path.isfile(source):
        raise MacsimError(f"{source} is missing: build the default preset first")
    mode = int(settings.get("mode", "0755"), 8)
    builder.install_file(source, PATH, mode, builder.owner(settings.get("owner"), "pellum_helper.owner"),
                         shareable=True)
