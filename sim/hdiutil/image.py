"""The simulated disk-image format of the machine's hdiutil (sim/hdiutil/hdiutil).

An image is one file:
    MACSIMDMG 1\n
    one JSON object: {"id": uuid, "name": volume name, "files": {relative path: {"mode": int,
                      "data": base64}}, "sha256": hex digest of the canonical JSON of "files"}
The "id" names the image's content: copies of one image are the same image, as a disk image
copied elsewhere keeps its identity. verify checks the magic line, the JSON and the digest.
Standard library only: macsim builds images on the host and hdiutil reads them in the machine.
"""

import base64
import hashlib
import json
import uuid

MAGIC = b"MACSIMDMG 1\n"


def _digest(files):
    return hashlib.sha256(json.dumps(files, sort_keys=True).encode()).hexdigest()


def build(name, files, image_id=None):
    """The bytes of an image with `files`: relative path -> (bytes, mode)."""
    entries = {
        path: {"mode": mode, "data": base64.b64encode(data).decode("ascii")}
        for path, (data, mode) in files.items()
    }
    body = {"id": image_id or str(uuid.uuid4()).upper(), "name": name, "files": entries,
            "sha256": _digest(entries)}
    return MAGIC + json.dumps(body, sort_keys=True).encode() + b"\n"


def corrupt(data):
    """The same image with one byte of its content changed, so that verify fails."""
    head = len(MAGIC)
    i = data.index(b'"data": "', head) + len(b'"data": "')
    swapped = b"B" if data[i:i + 1] != b"B" else b"C"
    return data[:i] + swapped + data[i + 1:]


def read(data):
    """(image dict, None) or (None, reason)."""
    if not data.startswith(MAGIC):
        return None, "not a disk image"
    try:
        body = json.loads(data[len(MAGIC):].decode("utf-8"))
        files = body["files"]
        if not isinstance(files, dict) or body.get("sha256") != _digest(files):
            return None, "checksum mismatch"
        for path, entry in files.items():
            parts = path.split("/")
            if path.startswith("/") or any(p in ("", ".", "..") for p in parts):
                return None, f"bad path {path!r}"
            entry["bytes"] = base64.b64decode(entry["data"], validate=True)
        return body, None
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        return None, "damaged image"
