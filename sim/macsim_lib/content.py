"""File contents given in a scenario, and writing them into the machine.

A content entry is a JSON object with exactly one of these keys:
  text      a UTF-8 text, written as it stands
  base64    bytes in Base64
  json      any JSON value, written with two-space indentation
  plist     a property list value; "plist_format" picks "xml" (the default) or "binary"
  source    a file beside the scenario (a path relative to the scenario's folder), copied
  size      that many bytes of a fixed pattern (media files whose content does not matter)
"""

import base64
import binascii
import json
import os
import plistlib

from .errors import MacsimError

KINDS = ("text", "base64", "json", "plist", "source", "size")


def _plist_value(value):
    # JSON has no dates or data; a {"$data": base64} object stands for plist data.
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        return {k: _plist_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plist_value(v) for v in value]
    return value


def content_bytes(spec, where, base_dir):
    """Returns the bytes a content entry stands for; `where` names the entry in error texts."""
    kinds = [k for k in KINDS if k in spec]
    if len(kinds) != 1:
        raise MacsimError(f"{where}: give exactly one of {', '.join(KINDS)}")
    kind = kinds[0]
    value = spec[kind]
    if kind == "text":
        if not isinstance(value, str):
            raise MacsimError(f"{where}: text must be a string")
        return value.encode("utf-8")
    if kind == "base64":
        try:
            return base64.b64decode(value, validate=True)
        except (binascii.Error, TypeError, ValueError):
            raise MacsimError(f"{where}: base64 is not valid Base64") from None
    if kind == "json":
        return (json.dumps(value, indent=2) + "\n").encode("utf-8")
    if kind == "plist":
        fmt = spec.get("plist_format", "xml")
        if fmt not in ("xml", "binary"):
            raise MacsimError(f"{where}: plist_format must be xml or binary")
        try:
            return plistlib.dumps(
                _plist_value(value), fmt=plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML
            )
        except (TypeError, OverflowError) as error:
            raise MacsimError(f"{where}: not a property list: {error}") from None
    if kind == "source":
        path = os.path.join(base_dir, value)
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as error:
            raise MacsimError(f"{where}: cannot read source {path}: {error.strerror}") from None
    if not isinstance(value, int) or value < 0:
        raise MacsimError(f"{where}: size must be a non-negative integer")
    pattern = b"macsim media\n"
    return (pattern * (value // len(pattern) + 1))[:value]
