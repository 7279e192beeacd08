"""A fleet rehearsal: N simulated Macs run Kestrun at once behind the site's proxy (and mirror).

The origin serves one content for the whole fleet: the updates of the out-of-date Mac on all three
paths and a self-update of the updater. Each Mac is one of the scenarios of MIX: what it has
installed decides what applies to it. Every Mac's Marlo configuration (signed with marlo-sign)
points the maker's https hosts at the origin, or with the mirror at the mirror, its network
settings name Squid as the system proxy, and it trusts the rehearsal's test authority (see
site.py): the Macs' downloads are TLS tunnels through Squid, as at a real site.

Each Mac gets an install run with the site's credentials (a wrong password for the share given),
then a list run with the right credentials, whose run report says whether the Mac is up to date.
Pre-staged (prestage), each Mac first gets a download run, and the install run after it must fetch
no update media again: the bytes of media that the proxy served the Macs are counted per run.
With faults, the Macs that met one are run again once the faults are gone. A Mac whose code, lines
or final state differ from what its scenario and faults predict fails the rehearsal.
"""

import concurrent.futures
import json
import os
import plistlib
import secrets
import statistics
import subprocess
import threading
import time

from macsim_lib import marlo, scenario as scenarios
from macsim_lib.kestrun_log import LogFile
from macsim_lib.machine import Machine

from . import site

REPORT = "/Library/Application Support/Corvane/Kestrun/LastRun.plist"
PELLUM = "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app"
RUN_TIMEOUT = 900  # a run that takes longer hangs
MDM_LIMIT = 600  # the MDM's time limit for a policy run, after which it kills the process group

# How the README's MDM policy starts Kestrun, run inside the Mac as root: the proxy password on
# standard input (--proxyPasswordFile=-), under coreutils' timeout, which puts the run in a process
# group of its own and kills the whole group at the time limit (the run then ends 128 + 9).
KILLED_STATUS = 128 + 9

# Lines that say why a Mac ended as it did.
PROXY_LINE = "Proxy credentials are required or incorrect credentials provided."
PROXY_ERROR = "Quellix failed due to proxy authorization requirements."  # its Kestrun.log line
FAILED_LINE = "Following Updates failed to"
CONFLICT_LINE = "Following conflicting processes are found running."

# What the fleet's content offers, and the versions before it.
OLD = {"channel": "6.2.0", "skyloom": "6.2.0.587", "orbt": ("25.1.0", "25.1.0.112"),
       "cshr": ("4.2.0", "4.2.0.9"), "pellum": "24.001.20604", "quellix": "5.0.0.0"}
NEW = {"channel": "6.3.0", "skyloom": "6.3.0.601", "orbt": ("25.2.0", "25.2.0.140"),
       "cshr": ("4.3.0", "4.3.0.2"), "pellum": "24.002.20736", "quellix": "5.1.0.0"}
SELF_UPDATE_VERSION = NEW["quellix"]
CHANNEL = "CorvaneSkyloom-6.0"
CHANNEL_MEDIA_SIZE = 2 * 1024 * 1024

# The scenarios of the fleet, in the order they are handed out: which paths are behind, and
# whether Pellum is open. The first five cover every path, the open Pellum and the self-update.
MIX = {
    "out_of_date": {"behind": {"channel", "tarn", "pellum"}},
    "pellum_open": {"behind": {"pellum"}, "pellum_open": True},
    "self_update": {"behind": {"quellix"}},
    "up_to_date": {"behind": set()},
    "tarn": {"behind": {"tarn"}},
    "channel": {"behind": {"channel"}},
    "pellum": {"behind": {"pellum"}},
    # Macs that lack part of the machinery, or meet the site otherwise (see mac_scenario); the
    # paths whose machinery is missing must read "unavailable" in the report.
    "pellum_only": {"behind": {"pellum"}, "without": {"quellix", "ostle", "tarnpim", "tarnsetup"},
                    "unavailable": {"Quellix", "SelfUpdate", "Tarn"}},
    "no_tarnpim": {"behind": {"channel", "pellum"}, "without": {"tarnpim", "tarnsetup"},
                   "unavailable": {"Tarn"}},
    "no_quellix": {"behind": {"tarn", "pellum"}, "without": {"quellix"},
                   "unavailable": {"Quellix", "SelfUpdate"}},
    # A Marlo file that does not verify is not applied: the maker's hosts cannot be reached, no
    # path can check, and the run says so (1, incomplete), the report naming the rejection.
    "marlo_rejected": {"behind": {"channel", "tarn", "pellum"}, "marlo_signature": "tampered",
                       "expect": {"code": 1, "outcome": "incomplete", "up_to_date": False,
                                  "marlo": "rejected"}},
    "nobody_logged_in": {"behind": {"channel", "tarn", "pellum"}, "console_user": None},
    "setup_assistant": {"behind": {"channel", "tarn", "pellum"}, "console_user": "_mbsetupuser"},
    "logs_made_a_file": {"behind": {"channel", "tarn"}, "logs_file": True},
    # A second policy run started while the first one checks is turned away, and the report
    # stays the first one's; a run that outlasts the MDM's time limit is killed with its process
    # group, leaves a report that says so, and the next run finishes the job.
    "second_instance": {"behind": {"channel", "tarn", "pellum"}, "held": True},
    "mdm_killed": {"behind": {"channel", "tarn", "pellum"}, "held": True, "killed": True},
}
# The phase where a held Mac's first run waits (simcommon::HoldAt), and the files of the hold.
HOLD_PHASE = "quellix_check"
HELD_MARK = "/private/var/macsim/fleet-held"
HELD_UNTIL = "/private/var/macsim/fleet-go"
KILL_LIMIT = 5  # the time limit of the MDM for the run it kills
ANOTHER_INSTANCE = "Another instance of Kestrun is already running."


def base_scenario():
    with open(os.path.join(scenarios.SCENARIO_DIR, "out_of_date_mac.json"), encoding="utf-8") as f:
        return json.load(f)


def content_scenario():
    """The machine whose service folder becomes the origin: every update of the fleet."""
    s = base_scenario()
    quellix = s["substitutes"]["quellix"]
    quellix["updates"][0]["size"] = CHANNEL_MEDIA_SIZE
    quellix["self_update"] = {"version": SELF_UPDATE_VERSION}
    s["substitutes"]["hdiutil"] = {}
    return s


AUTHORITY_FILE = "/private/var/macsim/trusted-ca.pem"  # what the substitutes trust (simcommon)


def mac_scenario(kind, hostname, mirror, authority_pem):
    """One Mac of the fleet: the base Mac with the paths of `kind` behind and the others current."""
    spec = MIX[kind]
    s = base_scenario()
    s["hostname"] = hostname
    v = {key: (OLD if key_behind(key, spec) else NEW)[key] for key in NEW}
    s["suite"]["skyloom"]["version"] = v["skyloom"]
    orbt, cshr = s["tarn_products"]
    for product, (version, build) in ((orbt, v["orbt"]), (cshr, v["cshr"])):
        product["version"] = version
        product["meta"]["BuildVersion"] = build
        product["meta"]["CodexVersion"] = version
    orbt["packages"][0]["version"] = v["orbt"][1]
    orbt["references"][0]["version"] = v["cshr"][0]
    pellum = s["pdf_apps"][0]
    pellum["version"] = pellum["short_version"] = v["pellum"]
    quellix = s["substitutes"]["quellix"]
    quellix["version"] = v["quellix"]
    quellix["channels"][CHANNEL]["version"] = v["channel"]
    # What the service offers comes from the origin; the Mac's own service stays unused.
    quellix.pop("updates", None)
    s["substitutes"]["hdiutil"] = {}
    s["service"] = {}
    if spec.get("pellum_open"):
        pellum["binary"] = "runnable"
        s["running"] = [{"path": PELLUM}]
    for name in spec.get("without", ()):
        s["substitutes"].pop(name, None)
    if "console_user" in spec:
        s["console_user"] = spec["console_user"]
    if spec.get("held"):
        s["faults"] = {"hold": {HOLD_PHASE: {"mark": HELD_MARK, "until": HELD_UNTIL,
                                             "timeout_ms": 120000}}}
    if spec.get("logs_file"):
        # alice made her own logs folder a file before the run.
        s["files"] = s.get("files", []) + [{"path": "/Users/alice/Library/Logs",
                                            "text": "not a folder\n", "owner": "alice"}]
    s["system_proxy"] = {"host": "127.0.0.1", "port": site.PROXY_PORT}
    target = site.MIRROR_URL if mirror else site.ORIGIN_URL
    s["marlo"] = {"links": [{"from": "https://" + host, "to": target} for host in marlo.MAKER_HOSTS],
                  "signature": spec.get("marlo_signature", "valid")}
    s["files"] = s.get("files", []) + [{"path": AUTHORITY_FILE, "text": authority_pem,
                                        "mode": "0644"}]
    return s


def read_report(path):
    """The run report as the administrator's tools read it: Python's plistlib, checked against
    libplist's own parser (plistutil turns it into a binary list, read back). None when there is
    no report; a report the two read differently is an error of its own."""
    try:
        with open(path, "rb") as f:
            report = plistlib.load(f)
    except FileNotFoundError:
        return None
    except (OSError, plistlib.InvalidFileException, ValueError) as error:
        return {"unreadable": str(error)}
    done = subprocess.run(["plistutil", "-i", path, "-o", "-", "-f", "bin"], capture_output=True,
                          timeout=60)
    try:
        if done.returncode != 0 or plistlib.loads(done.stdout) != report:
            return {"unreadable": "libplist reads it otherwise"}
    except (plistlib.InvalidFileException, ValueError):
        return {"unreadable": "libplist reads it otherwise"}
    return report


def inventory_attribute(report):
    """What the README's inventory extension attribute shows for a report."""
    if report is None:
        return "never run"
    if "unreadable" in report:
        return "unreadable report: " + report["unreadable"]
    if report.get("State") != "finished":
        return f"running or killed (process {report.get('ProcessID')})"
    if report.get("CheckComplete") is not True:
        return f"{report.get('Outcome')}: unknown ({report.get('Reason', '')})"
    return f"{report.get('Outcome')}: {report.get('PendingCount')} pending"


def key_behind(key, spec):
    behind = spec["behind"]
    return {"channel": "channel", "skyloom": "channel", "orbt": "tarn", "cshr": "tarn",
            "pellum": "pellum", "quellix": "quellix"}[key] in behind


class Mac:
    def __init__(self, index, kind, wrong_password):
        self.index, self.kind, self.wrong_password = index, kind, wrong_password
        self.hostname = f"fleet-mac-{index + 1:03d}"
        # Each Mac has its own account on the site proxy: Squid keeps one credentials entry per
        # account, and a wrong password for a shared account denies, while it is checked, the
        # requests of the Macs that give the right one.
        self.account = "mdm-" + self.hostname
        self.password = secrets.token_urlsafe(12)
        self.machine = None
        self.runs = []  # {"what", "code", "seconds", "stdout", "stderr"}
        self.met_fault = False
        self.faults_met = 0  # 503 answers to its own requests
        self.up_to_date = None
        self.checked = None  # whether the list after the install checked every path
        self.report = None  # the run report after its last policy run, as read by read_report
        self.reports = {}  # policy run -> its report
        self.problems = []


def shares(count, share):
    """Which of `count` Macs are in a share (0..1), spread evenly: every 1/share-th one."""
    if share <= 0:
        return set()
    step = 1 / share
    return {min(count - 1, int(step * (k + 1)) - 1) for k in range(int(count * share + 1e-9))}


class Rehearsal:
    def __init__(self, folder, site_folder, macs, mirror, fault_rate, slow_ms, wrong_share, kestrun, seed=1,
                 jobs=None, out=print, kinds=None, prestage=False):
        self.folder, self.site_folder = folder, site_folder
        self.prestage = prestage
        self.media_bytes = {}  # run -> bytes of update media the proxy served the Macs in it
        self.mirror, self.kestrun = mirror, kestrun
        self.fault_rate, self.slow_ms, self.seed = fault_rate, slow_ms, seed
        self.jobs = jobs or macs
        self.out = out
        wrong = shares(macs, wrong_share)
        kinds = list(kinds or MIX)
        self.macs = [Mac(i, kinds[i % len(kinds)], i in wrong) for i in range(macs)]
        self.origin = self.squid = self.nginx = None
        self.lock = threading.Lock()
        self.content_bytes = 0
        self.disk_bytes = 0  # the most the machines' folder took on disk, seen after build and runs

    # ----- setting up -------------------------------------------------------------------------

    def build(self):
        self.authority = site.Authority(os.path.join(self.site_folder, "authority"))
        # The Macs share the built substitutes, mounted read-only from one store.
        store = os.path.join(self.folder, "store")
        content = Machine.build(content_scenario(), os.path.join(self.folder, "content"),
                                kestrun=self.kestrun, shared_store=store)
        root = os.path.join(content.folder, "service")
        self.content_bytes = sum(os.path.getsize(os.path.join(d, f))
                                 for d, _, files in os.walk(root) for f in files)

        def build_one(mac):
            mac.machine = Machine.build(mac_scenario(mac.kind, mac.hostname, self.mirror,
                                                     self.authority.pem()),
                                        os.path.join(self.folder, mac.hostname),
                                        kestrun=self.kestrun, shared_store=store)

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(self.macs))) as pool:
            list(pool.map(build_one, self.macs))
        self.disk_bytes = disk_usage(self.folder)
        return root

    def start_site(self, root):
        # A fault meets a Mac's request where it is answered: at the mirror, after its cache,
        # or at the origin when there is no mirror.
        self.origin = site.Origin(root, self.authority, 0.0 if self.mirror else self.fault_rate,
                                  self.slow_ms, self.seed)
        self.squid = site.Squid(os.path.join(self.site_folder, "squid"),
                                {mac.account: mac.password for mac in self.macs})
        if self.mirror:
            self.nginx = site.Nginx(os.path.join(self.site_folder, "nginx"), self.authority,
                                    self.fault_rate, self.seed)

    def front_entries(self):
        """What answered the Macs' own requests, one dict per request (path, status, bytes,
        agent): the mirror's log, or the origin's record without a mirror."""
        if self.nginx is not None:
            return self.nginx.entries()
        return self.origin.taken()

    def calm(self):
        """The faults are gone from wherever they were applied."""
        self.origin.fault_rate = 0
        if self.nginx is not None:
            self.nginx.calm()

    def stop_site(self):
        for part in (self.nginx, self.squid):
            if part is not None:
                part.stop()
        if self.origin is not None:
            self.origin.stop()

    # ----- running ----------------------------------------------------------------------------

    def run_kestrun(self, mac, what, *args):
        """One run on a Mac as the MDM starts it; a held Mac's first install run meets a second
        instance, or the MDM's time limit."""
        spec = MIX[mac.kind]
        if what != "install" or not spec.get("held"):
            self.policy_run(mac, what, *args)
            return
        if spec.get("killed"):
            self.policy_run(mac, what, *args, limit=KILL_LIMIT)
            release(mac)  # what runs next on the Mac is not held
            return
        first = threading.Thread(target=self.policy_run, args=(mac, what, *args))
        first.start()
        mark = mac.machine.host_path(HELD_MARK)
        deadline = time.monotonic() + 120
        while not os.path.exists(mark) and first.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.policy_run(mac, "second instance", *args)
        release(mac)
        first.join()
        # The report the MDM reads is the one after both runs: the first run's.
        mac.reports["second instance"] = read_report(mac.machine.host_path(REPORT))

    def policy_run(self, mac, what, *args, limit=MDM_LIMIT):
        """One run on a Mac, started as the MDM policy starts it (the password on standard input,
        the time limit); a run that outlasts even the rehearsal's own limit is "hang"."""
        password = "not-" + mac.password if mac.wrong_password and what == "install" \
            else mac.password
        start = time.monotonic()
        try:
            done = mac.machine.run(
                ["timeout", "--signal=KILL", str(limit), mac.machine.scenario["kestrun_path"],
                 *args, f"--proxyUserName={mac.account}", "--proxyPasswordFile=-"],
                input=password + "\n", own_service=False, timeout=RUN_TIMEOUT)
            code = "killed" if done.code == KILLED_STATUS else done.code
            stdout, stderr = done.stdout, done.stderr
        except subprocess.TimeoutExpired:
            code, stdout, stderr = None, "", ""
        with self.lock:
            mac.runs.append({"what": what, "code": code,
                             "seconds": round(time.monotonic() - start, 3), "stdout": stdout,
                             "stderr": stderr})

    def round(self, macs, what, *args):
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(self.jobs, len(macs)))) \
                as pool:
            list(pool.map(lambda mac: self.run_kestrun(mac, what, *args), macs))
        if what.startswith("install"):
            # What the MDM's inventory reads afterwards, before anything else runs on the Mac.
            for mac in macs:
                mac.report = mac.reports[what] = read_report(mac.machine.host_path(REPORT))

    def final_state(self, macs):
        """A list run on each Mac with the right credentials; its run report says the state."""
        self.round(macs, "list", "--action=list")
        for mac in macs:
            try:
                with open(mac.machine.host_path(REPORT), "rb") as f:
                    report = plistlib.load(f)
                # Up to date only when every path was checked: "0 pending" of an incomplete
                # check says nothing of the paths it did not reach.
                mac.checked = report.get("CheckComplete") is True
                mac.up_to_date = report["ReturnCode"] == 0 and report["PendingCount"] == 0 and \
                    mac.checked
            except (OSError, KeyError, plistlib.InvalidFileException):
                mac.up_to_date = mac.checked = None

    def served_media(self):
        """The bytes of update media served to the Macs so far."""
        time.sleep(0.2)  # the logs are written at the end of each request
        return sum(e["bytes"] for e in self.front_entries()
                   if e["status"] == 200 and e["path"].startswith(site.MEDIA_PREFIXES))

    def check_download(self, mac, run):
        """A download run ends 0 on every Mac: it installs nothing, so nothing conflicts."""
        if run["code"] != 0:
            mac.problems.append(f"download: code {run['code']}, predicted 0")

    def met_faults(self):
        """How many 503 answers each Mac met, from the log of what answered it (each request
        names its machine in its User-Agent, which only the TLS peer sees)."""
        time.sleep(0.2)
        counts = {}
        for e in self.front_entries():
            if e["status"] == 503:
                counts[e["agent"]] = counts.get(e["agent"], 0) + 1
        for mac in self.macs:
            mac.faults_met = counts.get(f"macsim-substitute ({mac.hostname})", 0)
            mac.met_fault = mac.met_fault or mac.faults_met > 0

    # ----- predicting -------------------------------------------------------------------------

    def check(self, mac, run, faults_on):
        """Compares one install run (made with the faults on or off) and the state after it with
        the prediction."""
        what, code, stdout = run["what"], run["code"], run["stdout"]
        expect_code, lines, up_to_date = 0, [], True
        spec = MIX[mac.kind]
        quellix = "quellix" not in spec.get("without", ())
        if "expect" in spec:
            expect = spec["expect"]
            expect_code, up_to_date = expect["code"], expect["up_to_date"]
        elif mac.wrong_password:
            # The first check that meets the proxy fails: Quellix's says so on standard output;
            # without Quellix, Tarn's catalog fetch or the Pellum check fails. Either way the
            # run ends 1, or 2 when the Pellum path's failure is what it folds in.
            expect_code = 2 if "tarnpim" in spec.get("without", ()) and not quellix else 1
            lines, up_to_date = [PROXY_LINE] if quellix else [], mac.kind == "up_to_date"
        else:
            if mac.kind == "pellum_open":
                expect_code, lines, up_to_date = 2, [CONFLICT_LINE], False
            if faults_on and mac.met_fault:
                expect_code, up_to_date = 2, False
                lines.append(FAILED_LINE)
        if MIX[mac.kind].get("killed") and what == "install":
            expect_code, lines, up_to_date = "killed", [], False
        if MIX[mac.kind].get("held") and not MIX[mac.kind].get("killed") and what == "install":
            self.check_second_instance(mac)
        if code is None:
            mac.problems.append(f"{what}: no end within {RUN_TIMEOUT} s")
            return expect_code
        if code != expect_code:
            mac.problems.append(f"{what}: code {code}, predicted {expect_code}")
        for line in lines:
            if line not in stdout:
                mac.problems.append(f"{what}: no line {line!r}")
        if mac.wrong_password and what == "install" and quellix and "expect" not in spec:
            # The log the run wrote, where its report says (the console user's, or root's when
            # nobody or Setup Assistant is at the console).
            try:
                log_path = (mac.reports.get(what) or {}).get("LogPath")
                errors = LogFile(mac.machine.read(log_path)).messages("ERROR") if log_path else []
            except OSError:
                errors = []
            if PROXY_ERROR not in errors:
                mac.problems.append(f"{what}: Kestrun.log has no ERROR {PROXY_ERROR!r}")
        self.check_report(mac, what, code, expect_outcome(mac, faults_on))
        if mac.up_to_date is not up_to_date:
            mac.problems.append(f"{what}: the list after it finds the Mac "
                                f"{'up to date' if mac.up_to_date else 'not up to date'}, "
                                f"predicted {'up to date' if up_to_date else 'not up to date'}")
        return expect_code

    def check_second_instance(self, mac):
        """The second policy run was turned away with 1 and its line, and left the first run's
        report as it was."""
        second = [r for r in mac.runs if r["what"] == "second instance"]
        if not second or second[-1]["code"] != 1 or ANOTHER_INSTANCE not in second[-1]["stderr"]:
            got = second[-1]["code"] if second else "no run"
            mac.problems.append(f"second instance: code {got}, predicted 1 with "
                                f"{ANOTHER_INSTANCE!r}")
        if mac.reports.get("second instance") != mac.reports.get("install"):
            mac.problems.append("second instance: the report after both runs is not the first "
                                "run's")

    def check_report(self, mac, what, code, outcome):
        """The report of a policy run, read as the MDM reads it, against the prediction."""
        report = mac.reports.get(what)
        if report is None or "unreadable" in report:
            mac.problems.append(f"{what}: {inventory_attribute(report)}")
            return
        if code == "killed":
            # Killed with its group: the report says the run never finished.
            if report.get("State") != "running":
                mac.problems.append(f"{what}: killed, but the report says {report.get('State')}")
            return
        if report.get("State") != "finished" or report.get("ReturnCode") != code:
            mac.problems.append(f"{what}: the report says {report.get('State')} with code "
                                f"{report.get('ReturnCode')}, the run ended {code}")
        if report.get("Outcome") != outcome:
            mac.problems.append(f"{what}: the report's Outcome is {report.get('Outcome')}, "
                                f"predicted {outcome}")
        if report.get("CheckComplete") is not (outcome != "incomplete"):
            mac.problems.append(f"{what}: CheckComplete {report.get('CheckComplete')} beside "
                                f"Outcome {outcome}")
        if outcome in ("deferred", "failed", "incomplete") and not report.get("Reason"):
            mac.problems.append(f"{what}: Outcome {outcome} without a Reason")
        spec = MIX[mac.kind]
        for path in sorted(spec.get("unavailable", ())):
            state = report.get("Paths", {}).get(path, {}).get("State")
            if state != "unavailable":
                mac.problems.append(f"{what}: the report's {path} path is {state}, predicted "
                                    "unavailable")
        marlo_state = spec.get("expect", {}).get("marlo", "applied")
        if report.get("Marlo") != marlo_state:
            mac.problems.append(f"{what}: the report's Marlo is {report.get('Marlo')}, predicted "
                                f"{marlo_state}")
        if spec.get("logs_file") and \
                mac.machine.read("/Users/alice/Library/Logs") != "not a folder\n":
            mac.problems.append(f"{what}: the file alice made of her logs folder was changed")

    # ----- the whole rehearsal ----------------------------------------------------------------

    def run(self):
        started = time.monotonic()
        root = self.build()
        self.out(f"fleet: {len(self.macs)} Macs built in {time.monotonic() - started:.1f} s; "
                 f"{'through the mirror' if self.mirror else 'direct to the origin'}, "
                 "behind the authenticating proxy")
        self.start_site(root)
        try:
            wall = time.monotonic()
            if self.prestage:
                self.round(self.macs, "download", "--action=download")
                self.media_bytes["download"] = self.served_media()
                for mac in self.macs:
                    self.check_download(mac, last_run(mac.runs, "download"))
            self.round(self.macs, "install")
            self.media_bytes["install"] = self.served_media() - sum(self.media_bytes.values())
            self.met_faults()
            faulted = self.fault_rate > 0
            self.final_state(self.macs)
            self.predicted = {}
            for mac in self.macs:
                install = last_run(mac.runs, "install")
                self.predicted[mac.hostname] = self.check(mac, install, faulted)
            again = [m for m in self.macs if m.met_fault or MIX[m.kind].get("killed")]
            if again:
                # The faults are gone, the held Macs go on: one more install brings the Macs that
                # met a fault, or were killed, up to date.
                self.calm()
                for mac in again:
                    release(mac)
                self.round(again, "install again")
                self.final_state(again)
                for mac in again:
                    self.check(mac, last_run(mac.runs, "install again"), False)
            self.wall = time.monotonic() - wall
            self.disk_bytes = max(self.disk_bytes, disk_usage(self.folder))
            time.sleep(0.2)  # squid writes its log lines at the end of each transaction
            self.squid_entries = [e for e in self.squid.entries() if e["method"] != "-"]
            self.mirror_entries = self.nginx.entries() if self.nginx else []
            self.origin_requests = self.origin.taken()
        finally:
            self.stop_site()
        self.check_mirror()
        if self.fault_rate > 0 and not any(mac.met_fault for mac in self.macs):
            self.site_problems.append("the faults asked for reached no Mac")
        return self.summary()

    def check_mirror(self):
        """With the mirror, the origin serves only the mirror, and each object once; pre-staged,
        the install run fetches no media."""
        self.site_problems = []
        if self.prestage and self.media_bytes.get("install"):
            self.site_problems.append(f"the install run after the download run fetched "
                                      f"{self.media_bytes['install']} bytes of media again")
        if not self.mirror:
            return
        direct = [r for r in self.origin_requests if not r["from_mirror"]]
        if direct:
            self.site_problems.append(f"{len(direct)} origin requests passed the mirror by "
                                      f"(first: {direct[0]['path']})")
        served = {}
        for r in self.origin_requests:
            if r["status"] == 200:
                served[r["path"]] = served.get(r["path"], 0) + 1
        twice = sorted(p for p, n in served.items() if n > 1)
        if twice:
            self.site_problems.append(f"the origin served {len(twice)} objects more than once "
                                      f"that the mirror had (first: {twice[0]})")

    def summary(self):
        installs = [r for mac in self.macs for r in mac.runs if r["what"].startswith("install")]
        seconds = sorted(r["seconds"] for r in installs)
        codes = {}
        for mac in self.macs:
            code = last_run(mac.runs, "install")["code"]
            codes[code] = codes.get(code, 0) + 1
        results = {}
        for e in self.squid_entries:
            kind = ("hit" if "HIT" in e["result"] else "denied" if e["result"] == "TCP_DENIED"
                    else "tunnel" if e["method"] == "CONNECT" else "miss")
            results[kind] = results.get(kind, 0) + 1
        origin_bytes = sum(r["bytes"] for r in self.origin_requests)
        return {
            "macs": [{
                "host": mac.hostname, "scenario": mac.kind, "wrong_password": mac.wrong_password,
                "met_fault": mac.met_fault, "faults_met": mac.faults_met, "checked": mac.checked,
                "marlo": (mac.report or {}).get("Marlo"),
                "marlo_reason": (mac.report or {}).get("MarloReason", ""),
                "up_to_date": mac.up_to_date,
                "predicted_code": self.predicted[mac.hostname],
                "outcome": (mac.report or {}).get("Outcome"),
                "reason": (mac.report or {}).get("Reason", ""),
                "attribute": inventory_attribute(mac.report),
                "runs": mac.runs,
                "problems": mac.problems,
            } for mac in self.macs],
            "mirror": self.mirror,
            "wall_seconds": round(self.wall, 3),
            "install_seconds": {"p50": percentile(seconds, 50), "p95": percentile(seconds, 95),
                                "max": seconds[-1] if seconds else 0},
            "codes": {str(k): v for k, v in sorted(codes.items(), key=lambda kv: str(kv[0]))},
            "origin": {"requests": len(self.origin_requests), "bytes": origin_bytes,
                       "from_mirror": sum(1 for r in self.origin_requests if r["from_mirror"]),
                       "status_503": sum(1 for r in self.origin_requests if r["status"] == 503)},
            "squid": {"tunnels": results.get("tunnel", 0), "hits": results.get("hit", 0),
                      "misses": results.get("miss", 0), "denied": results.get("denied", 0)},
            "mirror_bytes": sum(e["bytes"] for e in self.mirror_entries),
            # What nginx's own log says it received from the origin.
            "mirror_origin_bytes": sum(e["origin_bytes"] for e in self.mirror_entries),
            "content_bytes": self.content_bytes,
            "disk_bytes": self.disk_bytes,
            "media_bytes_by_run": self.media_bytes,
            "origin_bytes_per_mac": round(origin_bytes / len(self.macs), 1),
            "site_problems": self.site_problems,
            "ok": not self.site_problems and not any(mac.problems for mac in self.macs),
        }


def disk_usage(folder):
    """The bytes that a folder's files take on disk, each file counted once."""
    seen, total = set(), 0
    for directory, _, files in os.walk(folder):
        for name in files:
            try:
                info = os.lstat(os.path.join(directory, name))
            except OSError:
                continue
            if (info.st_dev, info.st_ino) not in seen:
                seen.add((info.st_dev, info.st_ino))
                total += info.st_blocks * 512
    return total


def release(mac):
    """Lets a held Mac's run go on past its hold (and every later run pass it)."""
    if MIX[mac.kind].get("held"):
        path = mac.machine.host_path(HELD_UNTIL)
        with open(path, "w", encoding="utf-8"):
            pass


def expect_outcome(mac, faults_on):
    """The Outcome a policy run's report must give: a wrong password leaves the channel check
    incomplete, an open Pellum defers its update, a fault fails an update, and the rest ends
    updated (or up to date when nothing applied), unless the Mac's kind says otherwise."""
    if "expect" in MIX[mac.kind]:
        return MIX[mac.kind]["expect"]["outcome"]
    if mac.wrong_password:
        return "incomplete"  # a check that met the proxy could not finish
    if mac.kind == "pellum_open":
        return "deferred"
    if faults_on and mac.met_fault:
        return "failed"
    return "up-to-date" if mac.kind == "up_to_date" else "updated"


# What the administrator does about each Outcome (the README's table).
NEEDS_ACTION = ("failed", "incomplete")


def dashboard(summary):
    """The administrator's view after the rollout: the Macs by the Outcome of their last policy
    run (from each Mac's inventory attribute), then the Macs needing action and why."""
    groups = {}
    for mac in summary["macs"]:
        groups.setdefault(mac["outcome"] or "no report", []).append(mac)
    lines = ["dashboard (each Mac's inventory attribute after its last policy run):"]
    for outcome in sorted(groups, key=lambda o: (-len(groups[o]), o)):
        macs = groups[outcome]
        hosts = ", ".join(m["host"] for m in macs) if outcome not in ("updated", "up-to-date") \
            else ""
        lines.append(f"  {outcome:<12} {len(macs):>4}  {hosts}".rstrip())
    action = [m for m in summary["macs"] if m["outcome"] in NEEDS_ACTION or not m["outcome"]]
    lines.append(f"needing action: {len(action)} Macs")
    for mac in action:
        cause = f"; Marlo rejected: {mac['marlo_reason']}" if mac["marlo"] == "rejected" else ""
        lines.append(f"  {mac['host']:<14} {mac['attribute']}{cause}")
    return lines


def last_run(runs, what):
    return [r for r in runs if r["what"] == what][-1]


def percentile(values, p):
    if not values:
        return 0
    if len(values) == 1:
        return round(values[0], 3)
    return round(statistics.quantiles(values, n=100, method="inclusive")[p - 1], 3)


def table(summary):
    """The rehearsal's result as the lines it prints."""
    lines = [f"{'Mac':<14} {'scenario':<16} {'password':<8} {'503s':<5} {'code':>8} "
             f"{'predicted':>9} {'seconds':>8}  second list"]
    for mac in summary["macs"]:
        install = last_run(mac["runs"], "install")
        again = [r for r in mac["runs"] if r["what"] == "install again"]
        code = "hang" if install["code"] is None else str(install["code"])
        if again:
            code += f"/{'hang' if again[-1]['code'] is None else again[-1]['code']}"
        state = "no report" if mac["up_to_date"] is None else "up to date" if mac["up_to_date"] \
            else "not fully checked" if not mac["checked"] else "updates pending"
        lines.append(
            f"{mac['host']:<14} {mac['scenario']:<16} {'wrong' if mac['wrong_password'] else 'right':<8} "
            f"{mac['faults_met'] or '-':<5} {code:>8} {mac['predicted_code']:>9} "
            f"{install['seconds']:>8.2f}  {state}")
        for problem in mac["problems"]:
            lines.append(f"    NOT AS PREDICTED: {problem}")
    t = summary["install_seconds"]
    codes = ", ".join(f"{k}: {v}" for k, v in summary["codes"].items())
    o, s = summary["origin"], summary["squid"]
    lines += [
        f"install run wall time: p50 {t['p50']:.2f} s, p95 {t['p95']:.2f} s, max {t['max']:.2f} s "
        f"(whole rehearsal {summary['wall_seconds']:.1f} s)",
        f"return codes: {codes}",
        f"origin: {o['requests']} requests ({o['from_mirror']} from the mirror, "
        f"{o['status_503']} answered 503), {o['bytes']} bytes",
        f"squid: {s['tunnels']} CONNECT tunnels, {s['hits']} hits, {s['misses']} misses, "
        f"{s['denied']} denied (407)",
        f"mirror: {summary['mirror_bytes']} bytes served, {summary['mirror_origin_bytes']} bytes "
        "received from the origin (its own log)" if summary["mirror"] else "mirror: none",
        f"origin bytes per Mac: {summary['origin_bytes_per_mac']:.0f} "
        f"(floor, the content once: {summary['content_bytes']} bytes); the origin served "
        f"{o['bytes'] / max(1, summary['content_bytes']):.2f} x the content",
        f"disk: {summary['disk_bytes'] / 2**20:.0f} MB at most for {len(summary['macs'])} Macs "
        f"({summary['disk_bytes'] / 2**20 / len(summary['macs']):.1f} MB per Mac, the shared "
        "substitutes counted once)",
        f"faults the Macs met: {sum(m['faults_met'] for m in summary['macs'])} "
        f"(on {sum(1 for m in summary['macs'] if m['faults_met'])} Macs)",
    ]
    if summary["media_bytes_by_run"]:
        lines.append("update media served to the Macs: " + ", ".join(
            f"{run} run {n} bytes" for run, n in summary["media_bytes_by_run"].items()))
    lines += dashboard(summary)
    lines += [f"NOT AS PREDICTED: {p}" for p in summary["site_problems"]]
    bad = sum(1 for mac in summary["macs"] if mac["problems"])
    lines.append("every Mac ended as predicted" if summary["ok"] else
                 f"{bad} Macs did not end as predicted")
    return lines
