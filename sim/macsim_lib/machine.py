"""A simulated managed Mac: a machine folder built from a scenario, and commands run inside it.

Layout of a machine folder (macsim writes nothing outside it):
  machine.json         the normalised scenario and how the machine was built
  tree/                the Mac's own folders: Applications, Library, System, Users, Volumes, private
  etc/passwd, group    the scenario's users, mounted over the host's files
  console              mounted at /dev/console, owned by the console user (root when nobody)
  usrbin/              mounted at /usr/bin: links to the host's programs, simulated ones beside them
  usrlocal/            mounted at /usr/local: bin (where the kestrun binary is mounted by default)
                       and kestrun/bin (the place the README installs it)
  service/             the files of the simulated update service

Commands run in a bubblewrap sandbox, as root unless a user is named, with fresh mount, IPC, PID,
UTS and network namespaces; the update service listens on 127.0.0.1:8080 inside it while the
command runs. With own_service=False a command runs in the caller's network namespace instead and
no service is started: the machine then reaches whatever the caller serves there (the fleet
rehearsal's site). A Machine object is not thread-safe; separate machines are independent.
"""

import collections
import hashlib
import importlib.util
import json
import os
import plistlib
import shutil
import sqlite3
import subprocess
import threading

from . import bundles, content, layout, marlo, scenario, tarnpim
from .errors import MacsimError
from .kestrun_log import LogFile

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(SIM_DIR)
DEFAULT_KESTRUN = os.path.join(REPO_DIR, "build", "default", "kestrun")
HOST_USR = "/macsim/host/usr"  # the host's /usr inside the sandbox, target of the /usr/bin links
SERVICE_ROOT = "/macsim/service"
SERVICE_LOG = "/private/var/macsim/service.log"
CALLS_LOG = "/private/var/macsim/calls.log"
FAULTS = "/private/var/macsim/faults.json"
PROXY = "/private/var/macsim/proxy.json"  # the credentials the service asks for, when it is a proxy
# The network settings that name the system proxy (scenario key "system_proxy").
NETWORK_SETTINGS = "/Library/Preferences/SystemConfiguration/preferences.plist"
SERVICE_PORT = 8080
KESTRUN_FOLDER = "/usr/local/kestrun/bin"  # the README's place for kestrun
PATH = KESTRUN_FOLDER + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"

Result = collections.namedtuple("Result", "code stdout stderr")

STAFF_GID, ADMIN_GID = layout.STAFF, layout.ADMIN


class Machine:
    """One machine folder. Build one with Machine.build(), open an existing one with Machine(dir)."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        try:
            with open(os.path.join(self.folder, "machine.json"), encoding="utf-8") as f:
                self.info = json.load(f)
        except (OSError, ValueError):
            raise MacsimError(f"{self.folder} is not a built machine (no machine.json)") from None
        self.scenario = self.info["scenario"]

    # ----- building ---------------------------------------------------------------------------

    @classmethod
    def build(cls, scenario_ref, folder, overrides=None, kestrun=None, shared_store=None):
        """Builds a machine from a scenario (name, path or dict) in `folder`, which must not exist
        or be empty. `overrides` replaces top-level scenario keys; `kestrun` is the binary to mount
        (default: this checkout's build/default/kestrun, looked up at each run). With
        `shared_store`, a folder that many machines share, the substitute libraries that no run
        replaces are kept there once per content and mounted read-only into each machine instead
        of being copied into it (for fleets of machines)."""
        s, base_dir = scenario.load(scenario_ref, overrides)
        folder = os.path.abspath(folder)
        if os.path.exists(folder) and (not os.path.isdir(folder) or os.listdir(folder)):
            raise MacsimError(f"{folder} exists and is not an empty folder")
        if os.geteuid() != 0:
            raise MacsimError("macsim builds and runs machines as root")
        existed = os.path.isdir(folder)
        os.makedirs(folder, exist_ok=True)
        try:
            builder = _Builder(folder, s, base_dir, shared_store)
            builder.build()
        except BaseException:
            # A half-built machine is of no use: leave the folder as it was found.
            shutil.rmtree(folder, ignore_errors=True)
            if existed:
                os.mkdir(folder)
            raise
        info = {
            "format": 1,
            "scenario": s,
            "kestrun_binary": os.path.abspath(kestrun) if kestrun else None,
            "shared": builder.shared,
        }
        # Written compact, by the JSON module's C encoder: an indented file is written by its
        # Python one, which took seconds for a Mac of tens of thousands of products.
        with open(os.path.join(folder, "machine.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(info) + "\n")
        return cls(folder)

    # ----- paths and users --------------------------------------------------------------------

    def host_path(self, path):
        """Where a path of the machine lies in the machine folder (no link inside is followed)."""
        return _host_path(self.folder, scenario.machine_path(path, "path"))

    def user(self, name):
        for u in self.scenario["users"]:
            if u["name"] == name:
                return u
        raise MacsimError(f"no user {name!r} on this machine")

    @property
    def console_user(self):
        return self.scenario["console_user"]

    def home(self, name=None):
        return "/var/root" if name in (None, "root") else self.user(name)["home"]

    # ----- running ----------------------------------------------------------------------------

    def command(self, argv, user=None, env=None, cwd="/", kestrun=None, own_service=True):
        """The bubblewrap command line that runs `argv` in the machine (see own_service above)."""
        if not argv:
            raise MacsimError("no command to run")
        s = self.scenario
        config = self._process(argv, user, env, cwd)
        config.update({
            "background": [
                self._process([self._executable(r["path"]), *r["args"]], r["user"], None, "/")
                for r in s.get("running", [])
            ],
            "service": {"root": SERVICE_ROOT, "log": SERVICE_LOG, "faults": FAULTS,
                        "proxy": PROXY, "host": "127.0.0.1", "port": SERVICE_PORT}
            if own_service else None,
        })
        d = self.folder
        args = [
            "bwrap", "--die-with-parent", "--unshare-ipc", "--unshare-pid",
            *(["--unshare-net"] if own_service else []),
            "--unshare-uts", "--hostname", s["hostname"],
            "--ro-bind", "/usr", "/usr",
            # Everyone may reach the host programs that the /usr/bin links lead to.
            "--perms", "0755", "--dir", "/macsim",
            "--perms", "0755", "--dir", "/macsim/host",
            "--ro-bind", "/usr", HOST_USR,
            "--ro-bind", os.path.join(d, "usrbin"), "/usr/bin",
            "--ro-bind", os.path.join(d, "usrlocal"), "/usr/local",
        ]
        for name_, target in _host_root_links():
            args += ["--symlink", target, "/" + name_]
        args += [
            "--ro-bind", "/etc", "/etc",
            "--ro-bind", os.path.join(d, "etc", "passwd"), "/etc/passwd",
            "--ro-bind", os.path.join(d, "etc", "group"), "/etc/group",
        ]
        for root in scenario.TREE_ROOTS:
            args += ["--bind", os.path.join(d, "tree", root), "/" + root]
        for link, target in scenario.LINKED_ROOTS.items():
            args += ["--symlink", target, "/" + link]
        args += [
            "--proc", "/proc", "--dev", "/dev",
            "--ro-bind", os.path.join(d, "console"), "/dev/console",
            "--ro-bind", SIM_DIR, "/macsim/sim",
            "--ro-bind", os.path.join(d, "service"), SERVICE_ROOT,
        ]
        # Files of the shared store, read-only over the empty files that stand in their place.
        for store_file, path in self.info.get("shared", []):
            args += ["--ro-bind", store_file, path]
        binary = kestrun or self.info.get("kestrun_binary") or DEFAULT_KESTRUN
        if os.path.isfile(binary):
            args += ["--ro-bind", os.path.abspath(binary), s["kestrun_path"]]
        elif kestrun or self.info.get("kestrun_binary"):
            raise MacsimError(f"build kestrun first: the kestrun binary {binary} does not exist")
        elif argv[0] in (s["kestrun_path"], os.path.basename(s["kestrun_path"])):
            raise MacsimError(f"build kestrun first: {binary} does not exist"
                              " (cmake --preset default && cmake --build --preset default)")
        args += [
            "--chdir", "/",
            "--", HOST_USR + "/bin/python3", "-I", "-S", "-B", "/macsim/sim/macsim_lib/inner.py",
            json.dumps(config),
        ]
        return args

    def _process(self, argv, user, env, cwd):
        """How the sandbox's first program starts one process: argv, user, groups, environment."""
        if user in (None, "root"):
            uid, gid, groups, home, name = 0, 0, [0], "/var/root", "root"
        else:
            u = self.user(user)
            uid, gid, home, name = u["uid"], u["gid"], u["home"], u["name"]
            groups = sorted({gid, STAFF_GID} | ({ADMIN_GID} if u["admin"] else set()))
        child_env = {"PATH": PATH, "HOME": home, "USER": name, "LOGNAME": name, "SHELL": "/bin/bash"}
        child_env.update(env or {})
        return {"argv": [str(a) for a in argv], "cwd": cwd, "env": child_env,
                "uid": uid, "gid": gid, "groups": groups}

    def _executable(self, path):
        """The executable of a bundle (from its Info.plist), or the path itself."""
        if not path.endswith(".app"):
            return path
        try:
            with open(self.host_path(path + "/Contents/Info.plist"), "rb") as f:
                name = plistlib.load(f)["CFBundleExecutable"]
        except (OSError, KeyError, plistlib.InvalidFileException):
            raise MacsimError(f"running: {path} has no readable Info.plist with an executable") from None
        return f"{path}/Contents/MacOS/{name}"

    def run(self, argv, user=None, env=None, cwd="/", timeout=300, input=None, kestrun=None,
            own_service=True):
        """Runs `argv` in the machine and waits; returns Result(code, stdout, stderr) as texts."""
        args = self.command(argv, user=user, env=env, cwd=cwd, kestrun=kestrun,
                            own_service=own_service)
        done = subprocess.run(
            args, input=input.encode() if isinstance(input, str) else input,
            stdin=None if input is not None else subprocess.DEVNULL,
            capture_output=True, timeout=timeout, env={"PATH": "/usr/bin:/bin"},
        )
        return Result(done.returncode, done.stdout.decode("utf-8", "replace"),
                      done.stderr.decode("utf-8", "replace"))

    def kestrun(self, *args, user=None, **kwargs):
        """Runs the machine's kestrun with `args` (see run)."""
        return self.run([self.scenario["kestrun_path"], *args], user=user, **kwargs)

    def popen(self, argv, user=None, env=None, cwd="/", kestrun=None, own_service=True, **kwargs):
        """Starts `argv` in the machine without waiting (subprocess.Popen keyword arguments)."""
        args = self.command(argv, user=user, env=env, cwd=cwd, kestrun=kestrun,
                            own_service=own_service)
        kwargs.setdefault("env", {"PATH": "/usr/bin:/bin"})
        return subprocess.Popen(args, **kwargs)

    # ----- reading the machine back -----------------------------------------------------------

    def read(self, path, binary=False):
        if binary:
            with open(self.host_path(path), "rb") as f:
                return f.read()
        with open(self.host_path(path), encoding="utf-8", errors="replace") as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def kestrun_log_path(self, user=None):
        """The machine path of Kestrun.log for a user (default: the console user, else root)."""
        name = user if user is not None else self.console_user
        return self.home(name) + "/Library/Logs/Kestrun.log"

    def kestrun_log(self, user=None):
        """Kestrun.log parsed (LogFile: .records, .headers, .messages(level))."""
        return LogFile(self.read(self.kestrun_log_path(user)))

    def _json_lines(self, path):
        try:
            text = self.read(path)
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def calls(self):
        """The substitutes' calls, one dict per line of /private/var/macsim/calls.log."""
        return self._json_lines(CALLS_LOG)

    def service_log(self):
        """The update service's requests, one dict per line of service.log."""
        return self._json_lines(SERVICE_LOG)

    def tarnpim(self):
        """A connection to the machine's tarnpim.db (the caller closes it)."""
        path = self.host_path(tarnpim.PATH)
        if not os.path.exists(path):
            raise MacsimError("this machine has no tarnpim.db")
        return sqlite3.connect(path)


def _host_path(folder, norm):
    parts = norm.split("/")[1:]
    parent = os.path.dirname(norm)
    if parent in scenario.PROGRAM_FOLDERS:
        return os.path.join(folder, scenario.PROGRAM_FOLDERS[parent], parts[-1])
    if parts[0] in scenario.LINKED_ROOTS:
        parts = scenario.LINKED_ROOTS[parts[0]].split("/") + parts[1:]
    return os.path.join(folder, "tree", *parts)


_ROOT_LINKS = None


def _host_root_links():
    """The host's top-level links into /usr (bin, lib, lib64, sbin, ...), made again inside."""
    global _ROOT_LINKS
    if _ROOT_LINKS is None:
        # Made whole before it is shared: machines started from several threads at once must
        # never see a part of the list (a sandbox without /lib64 cannot start any program).
        links = []
        for name in sorted(os.listdir("/")):
            path = "/" + name
            if os.path.islink(path) and name not in scenario.LINKED_ROOTS:
                target = os.readlink(path)
                if target.lstrip("/").startswith("usr/"):
                    links.append((name, target))
        _ROOT_LINKS = links
    return _ROOT_LINKS


class _Builder:
    """Builds a machine folder. Substitute installers (sim/<name>/macsim_install.py, called as
    install(builder, settings)) use: builder.s (the normalised scenario), builder.folder,
    builder.build_dir (this checkout's build/default, where built substitutes lie), host(path),
    folder_at(path, mode, owner), write(path, data, mode, owner[, shareable]),
    install_file(source, path, mode, owner[, shareable]) (a shareable file is one no run replaces
    or changes: a machine built with a shared store mounts it read-only from there), owner(user
    name), bundle(spec) and service_file(url_path, data). Paths are
    machine paths; owners are (uid, gid) pairs as owner() gives them."""

    build_dir = os.path.join(REPO_DIR, "build", "default")

    def __init__(self, folder, s, base_dir, shared_store=None):
        self.folder, self.s, self.base_dir = folder, s, base_dir
        self.store = os.path.abspath(shared_store) if shared_store else None
        self.shared = []  # [store file, machine path] of the files mounted from the store
        self.real = os.path.realpath(folder)
        self.uids = {u["name"]: (u["uid"], u["gid"]) for u in s["users"]}
        self.uids["root"] = (0, 0)

    def host(self, path):
        """The host path of a machine path; refused when a link on the way leads out of the
        machine folder (so that no scenario can make macsim write outside it)."""
        host = _host_path(self.folder, path)
        parent = os.path.realpath(os.path.dirname(host))
        if parent != self.real and not parent.startswith(self.real + os.sep):
            raise MacsimError(f"{path}: a link on the way leads outside the machine")
        return host

    def owner(self, who, where):
        if who is None:
            return 0, 0
        if isinstance(who, int):
            return who, 0
        if who not in self.uids:
            raise MacsimError(f"{where}: owner {who!r} is not a user of the machine")
        return self.uids[who]

    def maker_owner_mode(self, path):
        """The owner and mode macsim gives a folder it makes at `path`: the scenario's maker
        folders (root:admin 0775 by default) at or below the maker's folder, else root:wheel
        0755."""
        if layout.is_maker_path(path):
            maker = self.s["maker_folders"]
            return (0, maker["group"]), maker["mode"]
        return (0, layout.WHEEL), 0o755

    def maker_folder(self, path):
        """Creates one of the maker's folders (an install folder, the folder holding a bundle in
        /Applications) with the maker folders' owner and mode."""
        maker = self.s["maker_folders"]
        self.folder_at(path, maker["mode"], (0, maker["group"]))

    def folder_at(self, path, mode=None, owner=None, force=False):
        """Creates a folder of the machine and its missing parents. Without `mode` and `owner` a
        folder takes what maker_owner_mode() gives its path. An existing folder keeps its mode and
        owner unless `force`."""
        host = self.host(path)
        if not os.path.isdir(os.path.dirname(host)):
            self.folder_at(os.path.dirname(path))
        if os.path.islink(host) or (os.path.lexists(host) and not os.path.isdir(host)):
            raise MacsimError(f"{path} exists and is not a folder")
        if os.path.isdir(host) and not force:
            return
        default_owner, default_mode = self.maker_owner_mode(path)
        if not os.path.isdir(host):
            os.mkdir(host)
        os.chmod(host, default_mode if mode is None else mode)
        os.chown(host, *(default_owner if owner is None else owner))

    def write(self, path, data, mode=0o644, owner=(0, 0), shareable=False):
        """Writes a file of the machine. A `shareable` file (one that no run replaces or changes)
        of a machine built with a shared store goes to the store once per content, owner and
        mode, and is mounted read-only at its path; the machine's tree holds an empty file with
        the same owner and mode in its place."""
        if shareable and self.store is not None:
            key = hashlib.sha256(data).hexdigest() + f"-{mode:o}-{owner[0]}-{owner[1]}"
            store_file = os.path.join(self.store, key)
            if not os.path.exists(store_file):
                os.makedirs(self.store, exist_ok=True)
                temporary = f"{store_file}.{os.getpid()}.{threading.get_ident()}"
                with open(temporary, "wb") as f:
                    f.write(data)
                os.chmod(temporary, mode)
                os.chown(temporary, *owner)
                os.rename(temporary, store_file)
            self.shared.append([store_file, path])
            data = b""
        host = self.host(path)
        if not os.path.isdir(os.path.dirname(host)):
            self.folder_at(os.path.dirname(path))
        if os.path.islink(host):
            os.unlink(host)  # a program link in /usr/bin, or a link the scenario placed
        elif os.path.lexists(host) and not os.path.isfile(host):
            raise MacsimError(f"{path} exists and is not a file")
        fd = os.open(host, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            os.fchmod(fd, mode)
            os.fchown(fd, *owner)

    def install_file(self, source, path, mode=0o755, owner=(0, 0), shareable=False):
        """Copies a host file (a built substitute) into the machine; see write for `shareable`."""
        try:
            with open(source, "rb") as f:
                data = f.read()
        except OSError as error:
            raise MacsimError(f"cannot install {source} at {path}: {error.strerror}") from None
        self.write(path, data, mode, owner, shareable)

    def bundle(self, spec, where="bundle"):
        """Writes a bundle from bundle keys (see the scenario README)."""
        bundles.check(spec, where)
        path = scenario.machine_path(spec["path"], where + ".path")
        self.maker_folder(os.path.dirname(path))
        bundles.write(self.host(path), dict(spec, path=path))

    def service_file(self, url_path, data):
        """Adds a file to the update service's content."""
        relative = url_path.lstrip("/")
        if not relative or ".." in relative.split("/"):
            raise MacsimError(f"service file {url_path!r}: not a file path")
        target = os.path.join(self.folder, "service", relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)

    def build(self):
        s = self.s
        os.makedirs(os.path.join(self.folder, "tree"))
        for path, group, mode in layout.SYSTEM_FOLDERS:
            self.folder_at(path, mode, (0, layout.GROUP_NAMES[group]), force=True)
        self.users()
        if s["system_version"] is not None:
            self.write("/System/Library/CoreServices/SystemVersion.plist", plistlib.dumps({
                "ProductName": "macOS", "ProductVersion": s["system_version"],
                "ProductUserVisibleVersion": s["system_version"],
                "ProductBuildVersion": s["system_build"],
            }))
        if s["tarnpim"]:
            self.folder_at(os.path.dirname(tarnpim.PATH))
            tarnpim.write(self.host(tarnpim.PATH), s["tarn_products"])
        for p in s["tarn_products"]:
            if p["install_folder"]:
                self.maker_folder(p["install_folder"])
        for spec in s["bundles"]:
            self.bundle(spec)
        self.programs()
        self.service()
        marlo.install(self, s["marlo"])
        self.write(FAULTS, (json.dumps(s["faults"], indent=2) + "\n").encode())
        if s["system_proxy"] is not None:
            self.write(NETWORK_SETTINGS, plistlib.dumps({"Proxies": {
                "HTTPEnable": 1, "HTTPProxy": s["system_proxy"]["host"],
                "HTTPPort": s["system_proxy"]["port"]}}))
        if s["service"]["proxy"] is not None:
            # A file, not the sandbox's command line, so that no process list shows the password.
            self.write(PROXY, (json.dumps(s["service"]["proxy"]) + "\n").encode(), 0o600)
        self.write(CALLS_LOG, b"", 0o600)
        self.substitutes()
        self.files()

    def users(self):
        s = self.s
        passwd = [
            "root:x:0:0:System Administrator:/var/root:/bin/bash",
            "daemon:x:1:1:System Services:/var/root:/usr/sbin/nologin",
            f"{layout.SETUP_ASSISTANT}:x:{layout.SETUP_ASSISTANT_UID}:{layout.SETUP_ASSISTANT_GID}:"
            f"Setup User:{layout.SETUP_ASSISTANT_HOME}:/usr/bin/false",
        ]
        # On a Mac a user's primary group (staff) does not list the user again; only root is
        # named in staff, and administrators are the members of admin.
        admins = ["root"]
        own_groups = []
        for u in s["users"]:
            passwd.append(f"{u['name']}:x:{u['uid']}:{u['gid']}:{u['full_name']}:{u['home']}:{u['shell']}")
            if u["admin"]:
                admins.append(u["name"])
            if u["gid"] not in (layout.WHEEL, layout.DAEMON, STAFF_GID, ADMIN_GID,
                                layout.SETUP_ASSISTANT_GID, layout.NOBODY):
                own_groups.append(f"{u['name']}:x:{u['gid']}:")
            owner = (u["uid"], u["gid"])
            self.folder_at(u["home"], layout.HOME_MODE, owner)
            for relative, mode in layout.HOME_FOLDERS:
                self.folder_at(u["home"] + "/" + relative, mode, owner)
            prefs = {}
            if u["languages"] is not None:
                prefs["AppleLanguages"] = u["languages"]
            if u["locale"] is not None:
                prefs["AppleLocale"] = u["locale"]
            if prefs:
                self.write(u["home"] + "/Library/Preferences/.GlobalPreferences.plist",
                           plistlib.dumps(prefs, fmt=plistlib.FMT_BINARY), 0o600, owner)
        passwd.append("nobody:x:65534:65534:Unprivileged User:/var/empty:/usr/sbin/nologin")
        group = [
            "wheel:x:0:root", "daemon:x:1:root", "staff:x:20:root",
            "admin:x:80:" + ",".join(admins),
            f"{layout.SETUP_ASSISTANT}:x:{layout.SETUP_ASSISTANT_GID}:",
            *own_groups, "nogroup:x:65534:",
        ]
        etc = os.path.join(self.folder, "etc")
        os.mkdir(etc)
        for name, lines in (("passwd", passwd), ("group", group)):
            with open(os.path.join(etc, name), "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
        console = os.path.join(self.folder, "console")
        with open(console, "wb"):
            pass
        os.chmod(console, 0o600)
        if s["console_user"] == layout.SETUP_ASSISTANT:
            os.chown(console, layout.SETUP_ASSISTANT_UID, layout.SETUP_ASSISTANT_GID)
        else:
            os.chown(console, *self.owner(s["console_user"], "console_user"))

    def programs(self):
        """The /usr/bin folder of links to the host's programs, /usr/local, and the kestrun mount
        point."""
        usrbin = os.path.join(self.folder, "usrbin")
        os.mkdir(usrbin)
        for name in os.listdir("/usr/bin"):
            os.symlink(HOST_USR + "/bin/" + name, os.path.join(usrbin, name))
        usrlocal = os.path.join(self.folder, "usrlocal")
        for relative, mode in layout.USR_LOCAL_FOLDERS:
            path = os.path.join(usrlocal, relative) if relative else usrlocal
            os.mkdir(path)
            os.chmod(path, mode)
            os.chown(path, 0, layout.WHEEL)
        if self.s["homebrew"]:
            # Homebrew's installer on an Intel Mac hands /usr/local/bin to the user who ran it.
            first = self.s["users"][0]
            bin_ = os.path.join(usrlocal, "bin")
            os.chown(bin_, first["uid"], ADMIN_GID)
            os.chmod(bin_, layout.HOMEBREW_MODE)
        # The mount point of the kestrun binary; what runs when no binary was mounted over it.
        self.write(self.s["kestrun_path"],
                   b"#!/bin/sh\necho 'macsim: build kestrun first: no kestrun binary is mounted"
                   b" in this machine' >&2\nexit 125\n", 0o755)

    def service(self):
        root = os.path.join(self.folder, "service")
        os.mkdir(root)
        svc = self.s["service"]
        if svc["folder"]:
            source = os.path.join(self.base_dir, svc["folder"])
            if not os.path.isdir(source):
                raise MacsimError(f"service.folder: {source} is not a folder")
            shutil.copytree(source, root, dirs_exist_ok=True, symlinks=False)
        for url_path, spec in svc["files"].items():
            where = f"service.files[{url_path!r}]"
            self.service_file(url_path, content.content_bytes(spec, where, self.base_dir))

    def substitutes(self):
        """Installs each named substitute with the installer in sim/<name>/macsim_install.py."""
        for name, settings in self.s["substitutes"].items():
            installer = os.path.join(SIM_DIR, name, "macsim_install.py")
            if "/" in name or not os.path.isfile(installer):
                raise MacsimError(f"substitutes: no substitute named {name!r} ({installer} missing)")
            spec = importlib.util.spec_from_file_location(f"macsim_install_{name}", installer)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            module.install(self, settings)

    def files(self):
        for i, f in enumerate(self.s["files"]):
            where = f"files[{i}]"
            path = f["path"]
            owner = self.owner(f.get("owner"), where)
            if "group" in f:
                owner = (owner[0], f["group"])
            host = self.host(path)
            if f.get("folder"):
                explicit = "owner" in f or "group" in f
                self.folder_at(path, f.get("mode"), owner if explicit else None, force=True)
            elif "symlink" in f:
                if not os.path.isdir(os.path.dirname(host)):
                    self.folder_at(os.path.dirname(path))
                if os.path.isdir(host) and not os.path.islink(host):
                    raise MacsimError(f"{where}: {path} is a folder")
                if os.path.lexists(host):
                    os.unlink(host)
                os.symlink(f["symlink"], host)
                os.lchown(host, *owner)
            else:
                if os.path.isdir(host) and not os.path.islink(host) and not os.listdir(host):
                    os.rmdir(host)  # a file where the layout made an empty folder (~/Library/Logs)
                self.write(path, content.content_bytes(f, where, self.base_dir),
                           f.get("mode", 0o644), owner)
            if f.get("acl"):
                self.acl(path, f["acl"], where)

    def acl(self, path, entries, where):
        """Adds access-list entries ("user:alice:rwx", "group:staff:rwx") to a file or folder:
        on a Mac an allow entry can let a user write where the mode says she cannot."""
        names = {u["name"]: u["uid"] for u in self.s["users"]}
        numeric = []
        for entry in entries:
            kind, _, rest = entry.partition(":")
            who, _, perms = rest.partition(":")
            if kind not in ("user", "group") or not who or not perms:
                raise MacsimError(f"{where}.acl: {entry!r} is not \"user:<name>:<rwx>\" or"
                                  " \"group:<name>:<rwx>\"")
            if kind == "user":
                who = str(names.get(who, who))
            else:
                who = str(layout.GROUP_NAMES.get(who, who))
            numeric.append(f"{kind}:{who}:{perms}")
        done = subprocess.run(["setfacl", "-m", ",".join(numeric), self.host(path)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise MacsimError(f"{where}.acl: setfacl failed: {done.stderr.strip()}")
