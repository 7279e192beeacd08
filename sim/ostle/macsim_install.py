"""Installs the substitute Ostle library in a simulated Mac, and its catalogs in the service.

Settings (scenario "substitutes": {"ostle": {...}}):
  "location"  "tarnbox" (default: Desktop Common/TarnBox/Ostle.dylib), "beside" (Ostle.dylib beside
              the kestrun binary) or a machine path
  "mode"      file mode as an octal text (default "0755"); "owner" a user name (default root)
  "catalogs"  {"/url/path": [product, ...]}: catalogs in the library's format written into the
              service. A product: {"sap_code", "codex_version", "build_version", "base_version",
              "platform", "build_guid", "to_be_installed" (optional text, as it stands),
              "dependencies": [{"sap_code", "codex_version"}]}
"""

import os
import posixpath
from xml.sax.saxutils import escape, quoteattr

from macsim_lib.errors import MacsimError

TARNBOX = "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/Ostle.dylib"
PRODUCT_KEYS = {"sap_code", "codex_version", "build_version", "base_version", "platform",
                "build_guid", "to_be_installed", "dependencies"}
FIELDS = (("sapCode", "sap_code"), ("codexVersion", "codex_version"),
          ("buildVersion", "build_version"), ("baseVersion", "base_version"),
          ("platform", "platform"), ("buildGuid", "build_guid"))


def catalog_xml(products, where):
    if not isinstance(products, list):
        raise MacsimError(f"{where}: expected a list of products")
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<vyre>\n']
    for i, p in enumerate(products):
        pw = f"{where}[{i}]"
        if not isinstance(p, dict) or set(p) - PRODUCT_KEYS or "sap_code" not in p:
            raise MacsimError(f"{pw}: expected a product with the keys {', '.join(sorted(PRODUCT_KEYS))}")
        out.append("  <product>")
        for element, key in FIELDS:
            out.append(f"<{element}>{escape(str(p.get(key, '')))}</{element}>")
        if "to_be_installed" in p:
            out.append(f"<toBeInstalled>{escape(str(p['to_be_installed']))}</toBeInstalled>")
        deps = p.get("dependencies", [])
        if deps:
            out.append("<dependencies>")
            for d in deps:
                if not isinstance(d, dict) or set(d) - {"sap_code", "codex_version"}:
                    raise MacsimError(f"{pw}.dependencies: expected {{\"sap_code\", \"codex_version\"}}")
                out.append(f"<dependency sapCode={quoteattr(d.get('sap_code', ''))} "
                           f"codexVersion={quoteattr(d.get('codex_version', ''))}/>")
            out.append("</dependencies>")
        out.append("</product>\n")
    out.append("</vyre>\n")
    return "".join(out).encode()


def install(builder, settings):
    if not isinstance(settings, dict) or set(settings) - {"location", "mode", "owner", "catalogs"}:
        raise MacsimError("substitutes.ostle: expected an object with location, mode, owner, catalogs")
    built = os.path.join(builder.build_dir, "sim", "ostle", "libostle.so")
    location = settings.get("location", "tarnbox")
    if location == "tarnbox":
        path = TARNBOX
    elif location == "beside":
        path = posixpath.join(posixpath.dirname(builder.s["kestrun_path"]), "Ostle.dylib")
    else:
        path = location
    try:
        mode = int(settings.get("mode", "0755"), 8)
    except (TypeError, ValueError):
        raise MacsimError("substitutes.ostle.mode: expected an octal text such as \"0755\"") from None
    owner = builder.owner(settings.get("owner"), "substitutes.ostle.owner")
    builder.install_file(built, path, mode, owner, shareable=True)
    for url_path, products in settings.get("catalogs", {}).items():
        builder.service_file(url_path, catalog_xml(products, f"substitutes.ostle.catalogs[{url_path!r}]"))
