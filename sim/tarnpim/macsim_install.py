"""Installs the substitute TarnPIM library in a simulated Mac (scenario "substitutes": {"tarnpim":
{...}}), and the Tarn media it downloads in the update service.

Settings (all optional):
  "version"  the CFBundleVersion of the library's "__info_plist" section (default "5.8.0"; 5.9.0
             or later makes Kestrun install through TarnSetup); null leaves a section that is no
             property list, so that the version cannot be read
  "mode", "owner"  of the installed file (default "0755", root)
  "media"    products whose media the service offers, each {"sap_code", "codex_version",
             "build_version" (default the codex version), "platform", "base_version", "name",
             "size" (payload bytes, default 4096)}; served at
             /tarn/media/<sap_code>_<build_version>_<platform>.json
"""

import base64
import hashlib
import json
import os

from macsim_lib.errors import MacsimError

PATH = "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/TarnPIM.dylib"
SECTION_START = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
    b"<key>CFBundleIdentifier</key><string>com.corvane.TarnPIM</string>"
)
SECTION_END = b"</dict></plist>\n"
KEYS = {"version", "mode", "owner", "media"}
MEDIA_KEYS = {"sap_code", "codex_version", "build_version", "platform", "base_version", "name", "size"}


def with_version(data, version):
    """The library's bytes with another version in its section (same length)."""
    start = data.find(SECTION_START)
    end = data.find(SECTION_END, start)
    if start < 0 or end < 0 or data.find(SECTION_START, start + 1) >= 0:
        raise MacsimError("tarnpim: the built library has no recognisable version section")
    end += len(SECTION_END)
    if version is None:
        text = b"this is no property list"
    else:
        text = SECTION_START + b"<key>CFBundleVersion</key><string>" + version.encode() + b"</string>"
    tail = SECTION_END if version is not None else b""
    pad = end - start - len(text) - len(tail) - len(b"<!---->")
    if pad < 0:
        raise MacsimError(f"tarnpim: version {version!r} is too long")
    replacement = text + b"<!--" + b" " * pad + b"-->" + tail
    assert len(replacement) == end - start
    return data[:start] + replacement + data[end:]


def media_document(spec, where):
    if not isinstance(spec, dict) or set(spec) - MEDIA_KEYS or not all(
        isinstance(spec.get(k), str) for k in ("sap_code", "codex_version", "platform")
    ):
        raise MacsimError(f"{where}: expected an object with sap_code, codex_version, platform")
    build = spec.get("build_version", spec["codex_version"])
    size = spec.get("size", 4096)
    document = {
        "sapCode": spec["sap_code"],
        "codexVersion": spec["codex_version"],
        "buildVersion": build,
        "platform": spec["platform"],
        "baseVersion": spec.get("base_version", ""),
        "name": spec.get("name", ""),
        "payload": base64.b64encode(bytes(i % 251 for i in range(size))).decode(),
    }
    # The deployment checks the payload against this, so half-downloaded media never pass.
    document["payloadSha256"] = hashlib.sha256(document["payload"].encode()).hexdigest()
    url = f"/tarn/media/{spec['sap_code']}_{build}_{spec['platform']}.json"
    return url, json.dumps(document, indent=1).encode()


def install(builder, settings):
    if not isinstance(settings, dict) or set(settings) - KEYS:
        raise MacsimError(f"substitutes.tarnpim: expected an object with keys {', '.join(sorted(KEYS))}")
    source = os.path.join(builder.build_dir, "sim", "tarnpim", "TarnPIM.dylib")
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError:
        raise MacsimError(f"tarnpim: {source} is missing (build the default preset first)") from None
    version = settings.get("version", "5.8.0")
    if version is not None and not isinstance(version, str):
        raise MacsimError("substitutes.tarnpim.version: a text or null")
    mode = int(settings.get("mode", "0755"), 8)
    owner = builder.owner(settings.get("owner"), "substitutes.tarnpim.owner")
    builder.write(PATH, with_version(data, version), mode, owner, shareable=True)
    for i, spec in enumerate(settings.get("media", [])):
        url, document = media_document(spec, f"substitutes.tarnpim.media[{i}]")
        builder.service_file(url, document)
        # The maker's digest of the media, by which a complete earlier download is kept.
        builder.service_file(url.replace("/tarn/media/", "/tarn/digests/", 1) + ".sha256",
                             hashlib.sha256(document).hexdigest().encode())
