"""Application bundles: Contents/Info.plist and an executable with a Mach-O header.

The executable carries only a Mach-O header (thin for one architecture, universal for several), so
that the architectures read from it are the scenario's; "runnable" bundles get a copy of a host
program instead, so that a test can start the application inside the machine.
"""

import os
import plistlib
import shutil
import struct

from .errors import MacsimError

# Mach-O CPU types and the "all" subtypes.
CPU = {"i386": (7, 3), "x86_64": (0x01000007, 3), "arm64": (0x0100000C, 0)}
MH_MAGIC, MH_MAGIC_64, FAT_MAGIC, MH_EXECUTE = 0xFEEDFACE, 0xFEEDFACF, 0xCAFEBABE, 2
FAT_ALIGN = 12  # slices start on 4 KiB boundaries

PDF_EDITOR = {
    "CFBundleTypeExtensions": ["pdf"],
    "CFBundleTypeName": "PDF document",
    "CFBundleTypeRole": "Editor",
}

# The host program copied into runnable bundles: it accepts a number of seconds and waits.
RUNNABLE_PROGRAM = "/usr/bin/sleep"

BUNDLE_KEYS = {
    "path", "identifier", "version", "short_version", "name", "display_name", "executable",
    "archs", "binary", "pdf_editor", "info", "plist_format",
}


def thin_header(arch):
    cputype, subtype = CPU[arch]
    if arch == "i386":
        return struct.pack("<7I", MH_MAGIC, cputype, subtype, MH_EXECUTE, 0, 0, 0)
    return struct.pack("<8I", MH_MAGIC_64, cputype, subtype, MH_EXECUTE, 0, 0, 0, 0)


def macho(archs):
    """A Mach-O file for the given architectures: thin for one, universal for several."""
    if len(archs) == 1:
        return thin_header(archs[0])
    slot = 1 << FAT_ALIGN
    out = bytearray(struct.pack(">2I", FAT_MAGIC, len(archs)))
    slices = []
    for i, arch in enumerate(archs):
        body = thin_header(arch)
        offset = slot * (i + 1)
        out += struct.pack(">5I", CPU[arch][0], CPU[arch][1], offset, len(body), FAT_ALIGN)
        slices.append((offset, body))
    for offset, body in slices:
        out += bytes(offset - len(out)) + body
    return bytes(out)


def info_plist(spec):
    stem = os.path.splitext(os.path.basename(spec["path"]))[0]
    info = {
        "CFBundleExecutable": spec.get("executable", stem),
        "CFBundleName": spec.get("name", stem),
        "CFBundlePackageType": "APPL",
        "CFBundleInfoDictionaryVersion": "6.0",
    }
    for key, plist_key in (
        ("identifier", "CFBundleIdentifier"),
        ("version", "CFBundleVersion"),
        ("short_version", "CFBundleShortVersionString"),
        ("display_name", "CFBundleDisplayName"),
    ):
        if key in spec:
            info[plist_key] = spec[key]
    if spec.get("pdf_editor"):
        info["CFBundleDocumentTypes"] = [dict(PDF_EDITOR)]
    info.update(spec.get("info", {}))
    return info


def check(spec, where):
    if not isinstance(spec, dict) or not isinstance(spec.get("path"), str):
        raise MacsimError(f"{where}: a bundle needs a path")
    unknown = set(spec) - BUNDLE_KEYS
    if unknown:
        raise MacsimError(f"{where}: unknown bundle keys {', '.join(sorted(unknown))}")
    archs = spec.get("archs", ["x86_64", "arm64"])
    if not archs or any(a not in CPU for a in archs):
        raise MacsimError(f"{where}: archs must be a non-empty list of {', '.join(CPU)}")
    if spec.get("binary", "macho") not in ("macho", "runnable", "none"):
        raise MacsimError(f"{where}: binary must be macho, runnable or none")
    if spec.get("plist_format", "xml") not in ("xml", "binary"):
        raise MacsimError(f"{where}: plist_format must be xml or binary")


def write(host_path, spec):
    """Writes the bundle at `host_path` (the bundle folder as the host sees it)."""
    info = info_plist(spec)
    contents = os.path.join(host_path, "Contents")
    os.makedirs(os.path.join(contents, "MacOS"), exist_ok=True)
    os.makedirs(os.path.join(contents, "Resources"), exist_ok=True)
    fmt = plistlib.FMT_BINARY if spec.get("plist_format") == "binary" else plistlib.FMT_XML
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump(info, f, fmt=fmt)
    with open(os.path.join(contents, "PkgInfo"), "wb") as f:
        f.write(b"APPL????")
    executable = os.path.join(contents, "MacOS", info["CFBundleExecutable"])
    binary = spec.get("binary", "macho")
    if binary == "macho":
        with open(executable, "wb") as f:
            f.write(macho(spec.get("archs", ["x86_64", "arm64"])))
        os.chmod(executable, 0o755)
    elif binary == "runnable":
        shutil.copyfile(RUNNABLE_PROGRAM, executable)
        os.chmod(executable, 0o755)
