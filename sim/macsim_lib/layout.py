"""The folders, accounts and groups of a real Mac, as macsim builds them.

Every simulated Mac gets these owners, groups and modes, so that a test cannot pass only because
the simulated Mac is kinder than a real one. sim/scenarios/README.md shows the same table with
what each fact rests on; keep the two together.
"""

# Groups by id, as macOS fixes them, with their members in the group file. A user's primary group
# (staff) is not repeated among its members, as on a Mac; administrators are added to admin.
WHEEL, DAEMON, STAFF, ADMIN = 0, 1, 20, 80
SETUP_ASSISTANT_UID = SETUP_ASSISTANT_GID = 248
SETUP_ASSISTANT = "_mbsetupuser"
SETUP_ASSISTANT_HOME = "/var/setup"
NOBODY = 65534
GROUP_NAMES = {"wheel": WHEEL, "daemon": DAEMON, "staff": STAFF, "admin": ADMIN}

# (machine path, group, mode): every folder root's. The maker's folders are not here: they take
# the scenario's "maker_folders" (root:admin 0775 by default).
SYSTEM_FOLDERS = (
    ("/Applications", "admin", 0o775),
    ("/Applications/Utilities", "admin", 0o755),
    ("/Library", "wheel", 0o755),
    ("/Library/Application Support", "admin", 0o755),
    ("/Library/Preferences", "wheel", 0o755),
    ("/Library/Preferences/SystemConfiguration", "wheel", 0o755),
    ("/Library/Logs", "admin", 0o775),
    ("/Library/LaunchAgents", "wheel", 0o755),
    ("/Library/LaunchDaemons", "wheel", 0o755),
    ("/System", "wheel", 0o755),
    ("/System/Library", "wheel", 0o755),
    ("/System/Library/CoreServices", "wheel", 0o755),
    ("/Users", "admin", 0o755),
    ("/Users/Shared", "wheel", 0o1777),
    ("/Volumes", "wheel", 0o755),
    ("/private", "wheel", 0o755),
    ("/private/tmp", "wheel", 0o1777),
    ("/private/var", "wheel", 0o755),
    ("/private/var/root", "wheel", 0o750),
    ("/private/var/root/Library", "wheel", 0o700),
    ("/private/var/root/Library/Logs", "wheel", 0o755),
    ("/private/var/root/Library/Preferences", "wheel", 0o700),
    ("/private/var/root/Library/Application Support", "wheel", 0o700),
    ("/private/var/setup", "wheel", 0o755),
    ("/private/var/tmp", "wheel", 0o1777),
    ("/private/var/folders", "wheel", 0o755),
    ("/private/var/folders/zz", "wheel", 0o755),
    ("/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000", "wheel", 0o755),
    ("/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T", "wheel", 0o700),
    ("/private/var/run", "daemon", 0o775),
    ("/private/var/macsim", "wheel", 0o755),
)

# A user's home and the folders of its Library, owned by the user, group staff.
HOME_MODE = 0o750
HOME_FOLDERS = (
    ("Library", 0o700),
    ("Library/Logs", 0o755),
    ("Library/Application Support", 0o700),
    ("Library/Caches", 0o700),
    ("Library/Preferences", 0o700),
)

# The maker's folders: everything macsim makes at or below this folder, and the folders that hold
# the maker's application bundles in /Applications.
MAKER_FOLDER = "/Library/Application Support/Corvane"
MAKER_FOLDER_DEFAULT = {"group": "admin", "mode": 0o775}

# /usr/local, which macsim binds over the host's: root:wheel 0755 with bin in it, as on a Mac where
# nothing has taken it over; with the scenario's "homebrew", /usr/local/bin belongs to the user
# who installed Homebrew, group admin, 0775, as Homebrew's installer leaves it on an Intel Mac.
USR_LOCAL_FOLDERS = (("", 0o755), ("bin", 0o755), ("kestrun", 0o755), ("kestrun/bin", 0o755))
HOMEBREW_MODE = 0o775


def is_maker_path(path):
    """Whether macsim makes the folder at `path` as one of the maker's."""
    return path == MAKER_FOLDER or path.startswith(MAKER_FOLDER + "/")


def group_id(value, where):
    """A group given by name (wheel, daemon, staff, admin) or by number."""
    from .errors import MacsimError
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise MacsimError(f"{where}: expected a group name ({', '.join(GROUP_NAMES)}) or number")
    if isinstance(value, int):
        if value < 0:
            raise MacsimError(f"{where}: expected a group number of at least 0")
        return value
    if value not in GROUP_NAMES:
        raise MacsimError(f"{where}: unknown group {value!r} ({', '.join(GROUP_NAMES)})")
    return GROUP_NAMES[value]
