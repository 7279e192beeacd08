"""The machine's signed Marlo configuration (scenario key "marlo").

Writes /Library/Application Support/Corvane/Feyda/Tevra/Marlo/MarloConfig.xml with host
redirections, and signs it with the test key of sim/keys through the built marlo-sign tool, so
that Kestrun (built with the test public key) and the substitutes accept it. By default it points
every host of the maker at the simulated service; the service is reachable in no other way.
"""

import os
import subprocess
from xml.sax.saxutils import escape

from .errors import MacsimError

CONFIG_PATH = "/Library/Application Support/Corvane/Feyda/Tevra/Marlo/MarloConfig.xml"
SIGNATURE_PATH = CONFIG_PATH[:-3] + "sig"
SERVICE_URL = "http://127.0.0.1:8080"
# The maker's hosts: the Vyre catalog, Tarn media, the Quellix channel feeds, the Harbo feed.
MAKER_HOSTS = ("vyre.corvane.com", "cdn.corvane.com", "quellix.corvane.com", "harbo.corvane.com")
DEFAULT_LINKS = [{"from": "https://" + host, "to": SERVICE_URL} for host in MAKER_HOSTS]
SIGNATURES = ("valid", "none", "tampered", "wrong_size")
KEYS = {"links", "signature", "extra_links"}

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRIVATE_KEY = os.path.join(SIM_DIR, "keys", "marlo-test-private.FIXTURE-ONLY.der")


def normalise(raw):
    """Checks the "marlo" object; None (the default) means the machine has no configuration."""
    if raw is None:
        return None
    if not isinstance(raw, dict) or set(raw) - KEYS:
        raise MacsimError(f"marlo: expected an object with the keys {', '.join(sorted(KEYS))}")
    links = raw.get("links", DEFAULT_LINKS) + raw.get("extra_links", [])
    if not isinstance(links, list) or not all(
        isinstance(link, dict) and set(link) <= {"from", "to"}
        and all(isinstance(v, str) for v in link.values()) for link in links
    ):
        raise MacsimError('marlo.links: expected a list of {"from": text, "to": text}')
    signature = raw.get("signature", "valid")
    if signature not in SIGNATURES:
        raise MacsimError(f"marlo.signature: one of {', '.join(SIGNATURES)}")
    return {"links": [dict(link) for link in links], "signature": signature}


def config_xml(links):
    rows = []
    for link in links:
        parts = "".join(f"<{k}>{escape(link[k])}</{k}>" for k in ("from", "to") if k in link)
        rows.append(f"      <link>{parts}</link>\n")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<R7Config>\n  <redirections>\n'
        "    <hostRedirections>\n" + "".join(rows) + "    </hostRedirections>\n"
        "  </redirections>\n</R7Config>\n"
    ).encode()


def install(builder, spec):
    """Writes and signs the configuration in the machine being built."""
    if spec is None:
        return
    data = config_xml(spec["links"])
    builder.write(CONFIG_PATH, data, 0o644)
    if spec["signature"] == "none":
        return
    tool = os.path.join(builder.build_dir, "tools", "marlo-sign")
    if not os.path.isfile(tool):
        raise MacsimError(f"marlo: {tool} is missing (build the default preset first)")
    done = subprocess.run([tool, "sign", "--key", PRIVATE_KEY, builder.host(CONFIG_PATH)],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise MacsimError(f"marlo: marlo-sign failed: {done.stderr.strip() or done.stdout.strip()}")
    signature = builder.host(SIGNATURE_PATH)
    os.chmod(signature, 0o644)
    if spec["signature"] == "tampered":
        # Same size, one byte changed: the digest no longer matches the signature.
        changed = data.replace(b"<R7Config>", b"<R7Config >", 1).replace(b"  <redirections>", b" <redirections>", 1)
        builder.write(CONFIG_PATH, changed, 0o644)
    elif spec["signature"] == "wrong_size":
        builder.write(CONFIG_PATH, data + b"\n", 0o644)
