"""Installs the simulated disk-image tool at /usr/bin/hdiutil (settings: none).

The tool's faults are described at the top of sim/hdiutil/hdiutil; images are made with
sim/hdiutil/image.py (the Quellix substitute's installer builds its self-update image so).
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def install(builder, settings):
    if settings:
        from macsim_lib.errors import MacsimError
        raise MacsimError("substitutes.hdiutil: takes no settings ({})")
    builder.install_file(os.path.join(HERE, "hdiutil"), "/usr/bin/hdiutil", 0o755)
