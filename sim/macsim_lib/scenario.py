"""Reading a scenario: checks every key and fills in the defaults (see sim/scenarios/README.md).

The result is a plain dict with every key present, so that the tree builder never guesses.
Unknown keys are refused: a misspelt key would otherwise silently build a different machine.
"""

import copy
import json
import os
import posixpath

from . import bundles, layout, marlo
from .errors import MacsimError

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scenarios")

TOP_KEYS = {
    "description", "hostname", "users", "console_user", "system_version", "system_build",
    "kestrun_path", "tarnpim", "tarn_products", "suite", "pdf_apps", "bundles", "files", "service",
    "faults", "substitutes", "running", "marlo", "system_proxy", "maker_folders", "homebrew",
}
USER_KEYS = {"name", "uid", "gid", "full_name", "home", "shell", "admin", "languages", "locale"}
PRODUCT_KEYS = {
    "sap_code", "version", "family", "status", "meta", "packages", "references", "install_folder",
    "bundle",
}
PACKAGE_KEYS = {"name", "version", "meta", "reference_type"}
REFERENCE_KEYS = {"sap_code", "version", "family", "type"}
FILE_KEYS = {"path", "mode", "owner", "group", "acl", "folder", "symlink", "plist_format"} | {
    "text", "base64", "json", "plist", "source", "size",
}
SERVICE_KEYS = {"files", "folder", "proxy"}

SKYLOOM_PATH = "/Applications/Utilities/Corvane Skyloom/SKL/Skyloom.app"
DESKTOP_SERVICE_PATH = (
    "/Library/Application Support/Corvane/Corvane Desktop Common/CVDS/Corvane Desktop Service.app"
)
SUITE = {
    "skyloom": {"path": SKYLOOM_PATH, "identifier": "com.corvane.Skyloom", "name": "Skyloom"},
    "desktop_service": {
        "path": DESKTOP_SERVICE_PATH,
        "identifier": "com.corvane.CorvaneDesktopService",
        "name": "Corvane Desktop Service",
    },
}
PDF_APPS = {
    "pellum": {
        "path": "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app",
        "identifier": "com.corvane.Pellum.Pro",
        "name": "Corvane Pellum Pro",
    },
    "lectra": {
        "path": "/Applications/Corvane Lectra.app",
        "identifier": "com.corvane.Lectra",
        "name": "Corvane Lectra",
    },
}

# The machine's own folders and where they live in the machine folder (see layout in machine.py).
TREE_ROOTS = ("Applications", "Library", "System", "Users", "Volumes", "private")
LINKED_ROOTS = {"tmp": "private/tmp", "var": "private/var"}
PROGRAM_FOLDERS = {"/usr/bin": "usrbin", "/usr/local/bin": "usrlocal/bin",
                   "/usr/local/kestrun/bin": "usrlocal/kestrun/bin"}


def load(scenario, overrides=None):
    """Reads a scenario (a name under sim/scenarios, a path, or a dict) and checks it.

    `overrides` replaces top-level keys. Returns (normalised scenario, folder that "source" paths
    are relative to).
    """
    if isinstance(scenario, dict):
        raw, base_dir = copy.deepcopy(scenario), os.getcwd()
    else:
        path = str(scenario)
        if os.sep not in path and not path.endswith(".json"):
            path = os.path.join(SCENARIO_DIR, path + ".json")
        try:
            with open(path, encoding="utf-8") as f:
                raw = json.load(f)
        except OSError as error:
            raise MacsimError(f"cannot read scenario {path}: {error.strerror}") from None
        except json.JSONDecodeError as error:
            raise MacsimError(f"scenario {path} is not JSON: {error}") from None
        base_dir = os.path.dirname(os.path.abspath(path))
    if not isinstance(raw, dict):
        raise MacsimError("a scenario is a JSON object")
    raw.update(copy.deepcopy(overrides or {}))
    return normalise(raw), base_dir


def with_many_products(name, products):
    """The raw scenario `name` (under sim/scenarios) with `products` further Tarn products in
    tarnpim.db, each installed in a folder of its own: a Mac of a large size, for measuring and
    for checking that its size changes nothing that a run says."""
    with open(os.path.join(SCENARIO_DIR, name + ".json"), encoding="utf-8") as f:
        raw = json.load(f)
    for i in range(products):
        raw["tarn_products"].append({
            "sap_code": f"P{i:05d}", "version": "1.0.0",
            "install_folder": f"/Applications/Corvane Products/Product {i}",
            "meta": {"Name": f"Product {i}", "BaseVersion": "1.0", "BuildVersion": "1.0.0.1",
                     "CodexVersion": "1.0.0", "Platform": "osx10-64", "InstallLang": "en_GB"},
            "packages": [{"name": f"P{i:05d}Core", "version": "1.0.0.1"}],
        })
    return raw


def _keys(obj, allowed, where):
    if not isinstance(obj, dict):
        raise MacsimError(f"{where}: expected an object")
    unknown = set(obj) - allowed
    if unknown:
        raise MacsimError(f"{where}: unknown keys {', '.join(sorted(unknown))}")


def _text(value, where, empty_ok=False):
    if not isinstance(value, str) or (not value and not empty_ok):
        raise MacsimError(f"{where}: expected a text")
    return value


def _mode(value, where):
    """A mode given as an octal text ("0644") or a number."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    try:
        return int(_text(value, where), 8)
    except ValueError:
        raise MacsimError(f"{where}: expected an octal text such as \"0644\"") from None


def _text_map(value, where):
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise MacsimError(f"{where}: expected an object of texts")
    return dict(value)


def machine_path(path, where):
    """Checks a path of the machine: absolute, no '..', inside a folder the machine owns."""
    _text(path, where)
    norm = posixpath.normpath(path)
    if not path.startswith("/") or ".." in path.split("/") or norm == "/":
        raise MacsimError(f"{where}: {path!r} is not an absolute path inside the machine")
    first = norm.split("/")[1]
    parent = posixpath.dirname(norm)
    if first not in TREE_ROOTS and first not in LINKED_ROOTS and parent not in PROGRAM_FOLDERS:
        raise MacsimError(
            f"{where}: {path!r} is outside the machine (use /Applications, /Library, /System, "
            "/Users, /Volumes, /private, /tmp, /var, or a program in /usr/bin, /usr/local/bin or "
            "/usr/local/kestrun/bin)"
        )
    return norm


def normalise(raw):
    _keys(raw, TOP_KEYS, "scenario")
    s = {
        "description": raw.get("description", ""),
        "hostname": _text(raw.get("hostname", "macsim"), "hostname"),
        "system_version": raw.get("system_version", "13.6.1"),
        "system_build": _text(raw.get("system_build", "22G313"), "system_build"),
        "kestrun_path": raw.get("kestrun_path", "/usr/local/bin/kestrun"),
        "tarnpim": raw.get("tarnpim", True),
        "faults": raw.get("faults", {}),
        "substitutes": raw.get("substitutes", {}),
    }
    if s["system_version"] is not None:
        _text(s["system_version"], "system_version")
    if not isinstance(s["tarnpim"], bool):
        raise MacsimError("tarnpim: expected true or false")
    if not isinstance(s["faults"], dict) or not isinstance(s["substitutes"], dict):
        raise MacsimError("faults and substitutes: expected objects")
    service_faults = s["faults"].get("service", {})
    if not isinstance(service_faults, dict) or not all(
        isinstance(f, dict) and set(f) <= {"status", "delay_ms"}
        and all(isinstance(v, int) and v >= 0 for v in f.values())
        for f in service_faults.values()
    ):
        raise MacsimError('faults.service: expected URL path -> {"status": code, "delay_ms": ms}')
    s["kestrun_path"] = machine_path(s["kestrun_path"], "kestrun_path")
    s["marlo"] = marlo.normalise(raw.get("marlo"))

    users, uids = [], set()
    for i, u in enumerate(raw.get("users", [])):
        where = f"users[{i}]"
        _keys(u, USER_KEYS, where)
        name = _text(u.get("name"), where + ".name")
        if name == "root" or any(x["name"] == name for x in users) or ":" in name:
            raise MacsimError(f"{where}: user name {name!r} is taken or not allowed")
        user = {
            "name": name,
            "uid": u.get("uid", 501 + i),
            "gid": u.get("gid", 20),
            "full_name": u.get("full_name", name),
            "home": machine_path(u.get("home", "/Users/" + name), where + ".home"),
            "shell": u.get("shell", "/bin/bash"),
            "admin": bool(u.get("admin", False)),
            "languages": u.get("languages"),
            "locale": u.get("locale"),
        }
        if not isinstance(user["uid"], int) or user["uid"] <= 0 or user["uid"] in uids:
            raise MacsimError(f"{where}.uid: expected a positive number used by no other user")
        uids.add(user["uid"])
        if user["languages"] is not None and not (
            isinstance(user["languages"], list) and all(isinstance(x, str) for x in user["languages"])
        ):
            raise MacsimError(f"{where}.languages: expected a list of texts")
        users.append(user)
    s["users"] = users

    console = raw.get("console_user")
    if console is not None and console != layout.SETUP_ASSISTANT and not any(
            u["name"] == console for u in users):
        raise MacsimError(f"console_user: {console!r} is not one of the users"
                          f" (nor {layout.SETUP_ASSISTANT}, Setup Assistant's account)")
    s["console_user"] = console

    maker = raw.get("maker_folders", {})
    _keys(maker, {"group", "mode"}, "maker_folders")
    s["maker_folders"] = {
        "group": layout.group_id(maker.get("group", "admin"), "maker_folders.group"),
        "mode": _mode(maker.get("mode", "0775"), "maker_folders.mode"),
    }
    s["homebrew"] = raw.get("homebrew", False)
    if not isinstance(s["homebrew"], bool):
        raise MacsimError("homebrew: expected true or false")
    if s["homebrew"] and not users:
        raise MacsimError("homebrew: needs a user who installed it (the first user)")

    running = []
    for i, r in enumerate(raw.get("running", [])):
        where = f"running[{i}]"
        _keys(r, {"path", "user", "args"}, where)
        who = r.get("user", "root")
        if who != "root" and not any(u["name"] == who for u in users):
            raise MacsimError(f"{where}.user: {who!r} is not one of the users")
        args = r.get("args", ["infinity"])
        if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            raise MacsimError(f"{where}.args: expected a list of texts")
        running.append({"path": machine_path(r.get("path"), where + ".path"), "user": who, "args": args})
    s["running"] = running

    s["tarn_products"] = [_product(p, f"tarn_products[{i}]") for i, p in enumerate(raw.get("tarn_products", []))]

    all_bundles = []
    suite = raw.get("suite", {})
    _keys(suite, set(SUITE), "suite")
    for name, spec in suite.items():
        all_bundles.append(_merge_bundle(SUITE[name], spec, f"suite.{name}", suite=True))
    for i, app in enumerate(raw.get("pdf_apps", [])):
        where = f"pdf_apps[{i}]"
        if not isinstance(app, dict) or app.get("product") not in PDF_APPS:
            raise MacsimError(f"{where}: product must be pellum or lectra")
        spec = {k: v for k, v in app.items() if k != "product"}
        spec.setdefault("pdf_editor", True)
        all_bundles.append(_merge_bundle(PDF_APPS[app["product"]], spec, where))
    for i, spec in enumerate(raw.get("bundles", [])):
        all_bundles.append(_merge_bundle({}, spec, f"bundles[{i}]"))
    for p in s["tarn_products"]:
        if p["bundle"]:
            all_bundles.append(p["bundle"])
    s["bundles"] = all_bundles

    files = []
    for i, f in enumerate(raw.get("files", [])):
        where = f"files[{i}]"
        _keys(f, FILE_KEYS, where)
        f = dict(f)
        f["path"] = machine_path(f.get("path"), where + ".path")
        if "mode" in f:
            f["mode"] = _mode(f["mode"], where + ".mode")
        if "group" in f:
            f["group"] = layout.group_id(f["group"], where + ".group")
        acl = f.get("acl")
        if acl is not None and not (isinstance(acl, list) and all(isinstance(a, str) for a in acl)):
            raise MacsimError(f"{where}.acl: expected a list of ACL entries such as \"user:alice:rwx\"")
        files.append(f)
    s["files"] = files

    service = raw.get("service", {})
    _keys(service, SERVICE_KEYS, "service")
    s["service"] = {"files": service.get("files", {}), "folder": service.get("folder"),
                    "proxy": service.get("proxy")}
    if not isinstance(s["service"]["files"], dict):
        raise MacsimError("service.files: expected an object of URL path to content")
    proxy = s["service"]["proxy"]
    if proxy is not None:
        if not isinstance(proxy, dict) or set(proxy) != {"user", "password"}:
            raise MacsimError('service.proxy: expected {"user": name, "password": text}')
        _text(proxy["user"], "service.proxy.user")
        _text(proxy["password"], "service.proxy.password")
        if ":" in proxy["user"]:
            raise MacsimError("service.proxy.user: a proxy user name cannot hold ':'")

    system_proxy = raw.get("system_proxy")
    if system_proxy is not None:
        port = system_proxy.get("port") if isinstance(system_proxy, dict) else None
        if (not isinstance(system_proxy, dict) or set(system_proxy) != {"host", "port"}
                or not isinstance(port, int) or isinstance(port, bool) or not 0 < port < 65536):
            raise MacsimError('system_proxy: expected {"host": name or address, "port": 1-65535}')
        _text(system_proxy["host"], "system_proxy.host")
    s["system_proxy"] = system_proxy
    return s


def _merge_bundle(defaults, spec, where, suite=False):
    if not isinstance(spec, dict):
        raise MacsimError(f"{where}: expected an object")
    merged = dict(defaults)
    merged.update(spec)
    # The suite's versions: CFBundleVersion has four numbers, the short version its first three.
    if suite and "version" in merged and "short_version" not in merged:
        merged["short_version"] = ".".join(str(merged["version"]).split(".")[:3])
    bundles.check(merged, where)
    merged["path"] = machine_path(merged["path"], where + ".path")
    return merged


def _product(p, where):
    _keys(p, PRODUCT_KEYS, where)
    product = {
        "sap_code": _text(p.get("sap_code"), where + ".sap_code"),
        "version": _text(p.get("version"), where + ".version"),
        "family": _text(p.get("family", "64Bit"), where + ".family"),
        "status": p.get("status", 1),
        "meta": _text_map(p.get("meta", {}), where + ".meta"),
        "packages": [],
        "references": [],
        "install_folder": None,
        "bundle": None,
    }
    if not isinstance(product["status"], int):
        raise MacsimError(f"{where}.status: expected a number")
    for j, pkg in enumerate(p.get("packages", [])):
        pw = f"{where}.packages[{j}]"
        _keys(pkg, PACKAGE_KEYS, pw)
        product["packages"].append({
            "name": _text(pkg.get("name"), pw + ".name"),
            "version": _text(pkg.get("version"), pw + ".version"),
            "meta": _text_map(pkg.get("meta", {}), pw + ".meta"),
            "reference_type": pkg.get("reference_type"),
        })
    for j, ref in enumerate(p.get("references", [])):
        rw = f"{where}.references[{j}]"
        _keys(ref, REFERENCE_KEYS, rw)
        product["references"].append({
            "sap_code": _text(ref.get("sap_code"), rw + ".sap_code"),
            "version": _text(ref.get("version"), rw + ".version"),
            "family": _text(ref.get("family", "64Bit"), rw + ".family"),
            "type": _text(ref.get("type", "Required"), rw + ".type"),
        })
    if "install_folder" in p:
        product["install_folder"] = machine_path(p["install_folder"], where + ".install_folder")
        product["meta"].setdefault("InstallDir", product["install_folder"])
    if "bundle" in p:
        product["bundle"] = _merge_bundle({}, p["bundle"], where + ".bundle")
    return product
