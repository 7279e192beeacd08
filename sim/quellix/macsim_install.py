"""Installs the substitute Quellix library and the update feed it reads from the service.

Settings (scenario "substitutes": {"quellix": {...}}):
  "version": "5.0.0.0"      the library's own version (QLXGetLibVersion)
  "library": "full"         "full"; "without_last" (lacks its last entry point); "folder" (a
                            folder at the library's path); "absent" (nothing there);
                            "user_writable" (the framework folder is writable by everyone).
                            The framework has a real one's layout: Quellix ->
                            Versions/Current/Quellix, Versions/Current -> A, all root's
  "channels": {"<ChannelID>": {"version": "6.2.0", "bundle": "/Applications/X.app"}}
                            the installed channels (QuellixState.json), each with the bundle an
                            install of it updates
  "updates": [{"channel", "version", "short_version", "file" ("update.pkg"), "size" (4096),
               "attributes": {"Hide": "1", ...}, "recommends": [...], "install": {"status",
               "error"}}]   the channel updates of the feed
  "self_update": {"version", "file" ("CVAMUpdater.dmg"),
                  "executable" ("Install.app/Contents/MacOS/Install"),
                  "bundle_version" (the version; the CFBundleShortVersionString of the
                  installer's bundle, Install.app/Contents/Info.plist in the image),
                  "signature": "valid" | "none" | "other_key" | "tampered",
                  "image": "good" | "corrupt",
                  "image_signature": "valid" | "none" | "other_key",
                  "installer": "binary" | "script" | "not_executable"}
                            a self-update of the updater: a simulated disk image (sim/hdiutil)
                            holding the installer (sim/quellix/self_update_installer.cpp), its
                            detached signature made with openssl and sim/keys' installer test key,
                            and the library at the self-update's version as payload/Quellix
                            beside the installer;
                            the image's own detached signature (<media>.sig, over the whole image,
                            made the same way) is served beside it; "installer": "script" makes the
                            installer a signed #!/bin/sh script that logs its call to calls.log and
                            runs the binary installer
The library's faults are described at the top of sim/quellix/quellix.cpp. A self-update needs the
"hdiutil" substitute too.
"""

import base64
import hashlib
import json
import os
import plistlib
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.dirname(HERE)
DESKTOP_COMMON = "/Library/Application Support/Corvane/Corvane Desktop Common"
FRAMEWORK = DESKTOP_COMMON + "/DIRAdu/Quellix.framework"
LIBRARY = FRAMEWORK + "/Quellix"  # a link, as in a real framework: Versions/Current/Quellix
VERSION_FOLDER = FRAMEWORK + "/Versions/A"
STATE = "/Library/Application Support/Corvane/CVAMUpdater/1.0/QuellixState.json"
INSTALLER_KEY = os.path.join(SIM_DIR, "keys", "installer-test-private.FIXTURE-ONLY.der")
DEFAULT_EXECUTABLE = "Install.app/Contents/MacOS/Install"
MARKER = b"MACSIM_QLX_VERSION="
MARKER_SIZE = 64
KEYS = {"version", "library", "channels", "updates", "self_update"}
LIBRARIES = {"full", "without_last", "folder", "absent", "user_writable"}
SIGNATURES = {"valid", "none", "other_key", "tampered"}
IMAGE_SIGNATURES = {"valid", "none", "other_key"}
INSTALLERS = {"binary", "script", "not_executable"}
SCRIPT_INSTALLER = b"""#!/bin/sh
# A self-update installer in script form: says how it was called, then runs the real one. It
# starts in the folder that holds it ($0 names the descriptor it was started through).
here=$(pwd)
printf '{"entry": "self-update-script", "argc": %d, "args": ["%s", "%s", "%s"]}\\n' \\
  "$#" "$1" "$2" "$3" >> /private/var/macsim/calls.log
exec "$here/binary-installer" "$@"
"""


def _error(text):
    from macsim_lib.errors import MacsimError
    return MacsimError("substitutes.quellix: " + text)


def _built(builder, name):
    path = os.path.join(builder.build_dir, "sim", "quellix", name)
    if not os.path.isfile(path):
        raise _error(f"{path} is missing (build the default preset first)")
    with open(path, "rb") as f:
        return f.read()


def with_version(library, version):
    """The library's bytes with `version` as its own version."""
    at = library.find(MARKER)
    text = version.encode()
    if at < 0 or len(MARKER) + len(text) >= MARKER_SIZE:
        raise _error(f"cannot set the library version {version!r}")
    start = at + len(MARKER)
    return library[:start] + text + b"\0" * (MARKER_SIZE - len(MARKER) - len(text)) + \
        library[start + MARKER_SIZE - len(MARKER):]


def sign(builder, data, key_der):
    """The Base64 text of an RSA-PSS (SHA-256, MGF1 SHA-256, salt 32) signature made by openssl."""
    work = os.path.join(builder.folder, ".quellix-signing")
    os.makedirs(work, exist_ok=True)
    try:
        payload = os.path.join(work, "payload")
        with open(payload, "wb") as f:
            f.write(data)
        done = subprocess.run(
            ["openssl", "dgst", "-sha256", "-keyform", "DER", "-sign", key_der,
             "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
             "-sigopt", "rsa_mgf1_md:sha256", payload],
            capture_output=True, timeout=60)
        if done.returncode != 0:
            raise _error("openssl cannot sign: " + done.stderr.decode(errors="replace").strip())
        return base64.b64encode(done.stdout) + b"\n"
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


def other_key(builder):
    """A throwaway private key (DER) in the machine folder, not the installer test key."""
    path = os.path.join(builder.folder, ".quellix-other-key.der")
    done = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                           "rsa_keygen_bits:3072", "-outform", "DER", "-out", path],
                          capture_output=True, timeout=120)
    if done.returncode != 0:
        raise _error("openssl cannot make a key")
    return path


def self_update_image(builder, spec, library):
    sys.path.insert(0, os.path.join(SIM_DIR, "hdiutil"))
    import image
    installer = _built(builder, "quellix-self-update-installer")
    executable = spec.get("executable", DEFAULT_EXECUTABLE)
    beside = executable.rpartition("/")[0]
    beside = beside + "/" if beside else ""
    files = {beside + "payload/Quellix": (with_version(library, spec["version"]), 0o755)}
    # The installer's bundle says which version the image carries, as a real one's does.
    marker = ".app/Contents/MacOS/"
    if marker in executable:
        bundle = executable[:executable.rindex(marker) + 4]
        info = {"CFBundleIdentifier": "com.corvane.CVAMUpdater.Install",
                "CFBundleExecutable": executable.rpartition("/")[2],
                "CFBundleShortVersionString": spec.get("bundle_version", spec["version"])}
        files[bundle + "/Contents/Info.plist"] = (plistlib.dumps(info), 0o644)
    kind = spec.get("installer", "binary")
    if kind not in INSTALLERS:
        raise _error("self_update.installer: one of " + ", ".join(sorted(INSTALLERS)))
    if kind == "script":
        # The script runs the binary installer from beside itself, with its own arguments.
        files[beside + "binary-installer"] = (installer, 0o755)
        installer = SCRIPT_INSTALLER
    elif kind == "not_executable":
        # Signed, but in no form the system can start.
        installer = b"\x7fNOT an executable of any kind\n"
    files[executable] = (installer, 0o755)
    signature = spec.get("signature", "valid")
    if signature not in SIGNATURES:
        raise _error("self_update.signature: one of " + ", ".join(sorted(SIGNATURES)))
    if signature in ("valid", "tampered"):
        files[executable + ".sig"] = (sign(builder, installer, INSTALLER_KEY), 0o644)
        if signature == "tampered":
            files[executable] = (installer + b"\0", 0o755)
    elif signature == "other_key":
        key = other_key(builder)
        try:
            files[executable + ".sig"] = (sign(builder, installer, key), 0o644)
        finally:
            os.unlink(key)
    data = image.build("CVAMUpdater", files)
    if spec.get("image", "good") == "corrupt":
        data = image.corrupt(data)
    return data


def media_path(ref_id, file_name):
    return "/quellix/media/" + ref_id.replace("/", "_") + "/" + file_name


def install(builder, settings):
    if not isinstance(settings, dict) or set(settings) - KEYS:
        raise _error("expected an object with the keys " + ", ".join(sorted(KEYS)))
    library_kind = settings.get("library", "full")
    if library_kind not in LIBRARIES:
        raise _error("library: one of " + ", ".join(sorted(LIBRARIES)))
    version = settings.get("version", "5.0.0.0")
    library = with_version(_built(builder, "Quellix"), version)
    # A real framework's layout: the library in Versions/A, reached through root's links
    # Versions/Current -> A and Quellix -> Versions/Current/Quellix; the folders take the maker
    # folders' owner and mode.
    if library_kind == "user_writable":
        builder.folder_at(FRAMEWORK, 0o777, force=True)
    else:
        builder.folder_at(FRAMEWORK)
    builder.folder_at(VERSION_FOLDER)
    os.symlink("A", builder.host(FRAMEWORK + "/Versions/Current"))
    target = VERSION_FOLDER + "/Quellix"
    if library_kind in ("full", "user_writable"):
        builder.write(target, library, 0o755)
    elif library_kind == "without_last":
        builder.write(target, with_version(_built(builder, "Quellix-without-last"), version), 0o755)
    elif library_kind == "folder":
        builder.folder_at(target)
    if library_kind != "absent":
        os.symlink("Versions/Current/Quellix", builder.host(LIBRARY))

    channels = settings.get("channels", {})
    builder.write(STATE, (json.dumps({"channels": channels}, indent=1) + "\n").encode(), 0o644)

    feed = {"updates": []}
    for i, u in enumerate(settings.get("updates", [])):
        if not isinstance(u, dict) or "channel" not in u or "version" not in u:
            raise _error(f"updates[{i}]: needs channel and version")
        entry = dict(u)
        entry.setdefault("file", "update.pkg")
        ref_id = f"{u['channel']}/{u['version']}"
        entry["media"] = media_path(ref_id, entry["file"])
        media = bytes(range(256)) * (int(entry.pop("size", 4096)) // 256)
        builder.service_file(entry["media"], media)
        entry["sha256"] = hashlib.sha256(media).hexdigest()
        feed["updates"].append(entry)
    spec = settings.get("self_update")
    if spec is not None:
        if not isinstance(spec, dict) or "version" not in spec:
            raise _error("self_update: needs a version")
        entry = {"version": spec["version"], "file": spec.get("file", "CVAMUpdater.dmg"),
                 "executable": spec.get("executable", DEFAULT_EXECUTABLE)}
        entry["media"] = media_path(f"CorvaneApplicationManager-1.0/{spec['version']}", entry["file"])
        data = self_update_image(builder, spec, _built(builder, "Quellix"))
        builder.service_file(entry["media"], data)
        entry["sha256"] = hashlib.sha256(data).hexdigest()
        image_signature = spec.get("image_signature", "valid")
        if image_signature not in IMAGE_SIGNATURES:
            raise _error("self_update.image_signature: one of " + ", ".join(sorted(IMAGE_SIGNATURES)))
        if image_signature == "valid":
            builder.service_file(entry["media"] + ".sig", sign(builder, data, INSTALLER_KEY))
        elif image_signature == "other_key":
            key = other_key(builder)
            try:
                builder.service_file(entry["media"] + ".sig", sign(builder, data, key))
            finally:
                os.unlink(key)
        feed["self_update"] = entry
    builder.service_file("/quellix/feed.json", (json.dumps(feed, indent=1) + "\n").encode())
