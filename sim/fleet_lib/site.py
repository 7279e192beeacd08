"""The site of a fleet rehearsal: the origin (the maker's hosts), a real Squid as the site's
authenticating caching proxy and a real nginx as the site's mirror, all on 127.0.0.1 ports of the
rehearsal's own network namespace.

The origin and the mirror speak https with a certificate of a test authority made at the start
(Authority), which only the Macs' substitutes trust: as at a real site, the Macs reach the maker's
hosts through CONNECT tunnels that Squid authenticates but cannot look into or cache. Without the
mirror the origin serves the content once per Mac; the mirror (named by the Macs' signed Marlo
configuration) keeps its own cache, so that the origin serves each object once for the fleet.
Faults are applied where a Mac's own request meets them: at the origin without the mirror, at the
mirror (after its cache) with it.

Squid and nginx run from configurations and files in the rehearsal's temporary folder, in process
groups of their own, and are stopped (the whole group) when the rehearsal ends; no system service
or system file is touched.
"""

import email.utils
import http.server
import os
import pwd
import random
import re
import signal
import socket
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.parse

from macsim_lib.errors import MacsimError

ORIGIN_PORT = 8443  # the address every machine's Marlo configuration names for the maker's hosts
PROXY_PORT = 3128
MIRROR_PORT = 8444
ORIGIN_URL = f"https://127.0.0.1:{ORIGIN_PORT}"
MIRROR_URL = f"https://127.0.0.1:{MIRROR_PORT}"
ORIGIN_NAME = "origin.fleet.test"  # the name the mirror checks the origin's certificate for
MIRROR_HEADER = "X-Fleet-Mirror"  # set by the mirror on what it asks of the origin
SQUID = "/usr/sbin/squid"
NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
NGINX = "/usr/sbin/nginx"
# The media of updates, which --fault makes fail; feeds, catalogs and the self-update stay whole.
MEDIA_PREFIXES = ("/quellix/media/", "/tarn/media/")
SELF_UPDATE_MEDIA = "/quellix/media/CorvaneApplicationManager-1.0_"


def loopback_up():
    """Brings up the loopback interface of a fresh network namespace."""
    import fcntl
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


def _openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise MacsimError("openssl " + args[0] + " failed: " + done.stderr.strip()[-300:])


class Authority:
    """A certificate authority made for one rehearsal, and the one server certificate it signs
    (for 127.0.0.1 and ORIGIN_NAME) that the origin and the mirror present. The Macs trust it
    through a file in each machine (the substitutes' kTrustedAuthority); the host never does."""

    def __init__(self, folder):
        # The keys are root's alone: the origin and nginx's master read them as root, and the
        # Macs get the authority's certificate as text (pem).
        os.makedirs(folder, mode=0o700)
        os.chmod(folder, 0o700)
        path = lambda name: os.path.join(folder, name)  # noqa: E731
        self.certificate, self.key = path("server.pem"), path("server.key")
        self.authority = path("authority.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("authority.key"),
                 "-out", self.authority, "-days", "2", "-subj", "/CN=Fleet rehearsal test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key, "-out",
                 path("server.csr"), "-subj", "/CN=" + ORIGIN_NAME)
        with open(path("server.ext"), "w", encoding="utf-8") as f:
            f.write(f"subjectAltName=IP:127.0.0.1,DNS:{ORIGIN_NAME}\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", path("server.csr"), "-CA", self.authority, "-CAkey",
                 path("authority.key"), "-CAcreateserial", "-out", self.certificate, "-days", "2",
                 "-extfile", path("server.ext"))

    def pem(self):
        with open(self.authority, encoding="ascii") as f:
            return f.read()


def wait_for_port(port, process, name, timeout=30):
    """Waits until something accepts on 127.0.0.1:port; fails when `process` ended first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise MacsimError(f"{name} ended at its start (status {process.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise MacsimError(f"{name} does not listen on 127.0.0.1:{port} after {timeout} s")


class Origin:
    """The maker's hosts: the files of one folder over HTTP/1.1 in TLS, cacheable for an hour.

    fault_rate: the share of media requests answered 503 (seeded, so a rehearsal can be repeated);
    slow_ms: a delay before every answer. Every request is recorded (path, status, bytes sent,
    the requester's User-Agent and whether it came from the mirror)."""

    def __init__(self, root, authority, fault_rate=0.0, slow_ms=0, seed=1):
        self.root = os.path.realpath(root)
        self.fault_rate, self.slow_ms = fault_rate, slow_ms
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.requests = []
        origin = self

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(authority.certificate, authority.key)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                # The handshake runs on the request's own thread, not in the accepting one.
                self.request.settimeout(60)
                self.request.do_handshake()
                super().setup()

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                origin.answer(self, head_only=True)

            def do_GET(self):
                origin.answer(self, head_only=False)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 256

            def get_request(self):
                connection, address = self.socket.accept()
                return context.wrap_socket(connection, server_side=True,
                                           do_handshake_on_connect=False), address

            def handle_error(self, request, client_address):
                pass  # a client that went away, or one that did not speak TLS

        self.server = Server(("127.0.0.1", ORIGIN_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def faulted(self, path):
        if self.fault_rate <= 0 or not path.startswith(MEDIA_PREFIXES) or \
                path.startswith(SELF_UPDATE_MEDIA):
            return False
        with self.lock:
            return self.random.random() < self.fault_rate

    def answer(self, handler, head_only):
        path = urllib.parse.urlsplit(handler.path).path
        if self.slow_ms:
            time.sleep(self.slow_ms / 1000)
        status, body, sent = 200, None, 0
        if self.faulted(path):
            status = 503
        else:
            relative = urllib.parse.unquote(path).lstrip("/")
            real = os.path.realpath(os.path.join(self.root, relative))
            if real.startswith(self.root + os.sep) and os.path.isfile(real):
                with open(real, "rb") as f:
                    body = f.read()
                modified = os.stat(real).st_mtime
            else:
                status = 404
        handler.send_response(status)
        if status == 200:
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Last-Modified", email.utils.formatdate(modified, usegmt=True))
            handler.send_header("Cache-Control", "max-age=3600")
        else:
            handler.send_header("Cache-Control", "no-store")
        handler.send_header("Content-Length", str(len(body) if body is not None else 0))
        handler.end_headers()
        if body is not None and not head_only:
            handler.wfile.write(body)
            sent = len(body)
        with self.lock:
            self.requests.append({
                "path": path, "status": status, "bytes": sent,
                "agent": handler.headers.get("User-Agent", ""),
                "from_mirror": handler.headers.get(MIRROR_HEADER) == "1",
            })

    def taken(self):
        with self.lock:
            return list(self.requests)


_running = []  # every daemon started, for kill_all


def kill_all():
    """Ends at once every process group that a daemon of this process started."""
    for daemon in _running:
        if daemon.process is not None and daemon.process.poll() is None:
            try:
                os.killpg(daemon.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class _Daemon:
    """A program run in a process group of its own, stopped with the whole group."""

    process = None

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # helpers that outlived their parent
        except ProcessLookupError:
            pass
        self.process.wait()

    def start(self, argv, port, name, log):
        with open(log, "ab") as out:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        _running.append(self)
        try:
            wait_for_port(port, self.process, name)
        except MacsimError as error:
            self.stop()
            with open(log, encoding="utf-8", errors="replace") as f:
                said = f.read().strip().splitlines()[-5:]
            raise MacsimError(f"{error}; {name} said: " + " / ".join(said) if said else str(error)) \
                from None
        except BaseException:
            self.stop()
            raise


def _hash_passwords(passwords):
    """SHA-512 crypt hashes (as basic_ncsa_auth reads them), one per password, made by openssl
    from its standard input so that no process list shows a password."""
    done = subprocess.run(["openssl", "passwd", "-6", "-stdin"],
                          input="".join(p + "\n" for p in passwords),
                          capture_output=True, text=True, timeout=60)
    hashes = done.stdout.split()
    if done.returncode != 0 or len(hashes) != len(passwords):
        raise MacsimError("openssl cannot hash the proxy passwords: " + done.stderr.strip())
    return hashes


class Squid(_Daemon):
    """The site's proxy: Basic authentication through basic_ncsa_auth with the accounts given
    (name -> password), a memory cache, and an access log with each request's cache result,
    status, size, account and User-Agent."""

    LOG_LINE = re.compile(r'^(?P<time>\S+) (?P<result>[A-Z_]+)/(?P<status>\d{3}) (?P<bytes>\d+) '
                          r'(?P<method>\S+) (?P<url>\S+) (?P<user>\S+) "(?P<agent>[^"]*)"$')

    def __init__(self, folder, accounts):
        for program in (SQUID, NCSA_AUTH):
            if not os.path.isfile(program):
                raise MacsimError(f"{program} is missing (scripts/setup installs squid)")
        self.folder = folder
        os.makedirs(folder)
        proxy = pwd.getpwnam("proxy")
        os.chown(folder, proxy.pw_uid, proxy.pw_gid)
        os.chmod(folder, 0o750)
        passwords = os.path.join(folder, "passwords")
        names = sorted(accounts)
        with open(passwords, "w", encoding="utf-8") as f:
            for name, hashed in zip(names, _hash_passwords([accounts[n] for n in names])):
                f.write(f"{name}:{hashed}\n")
        os.chown(passwords, 0, proxy.pw_gid)
        os.chmod(passwords, 0o640)
        self.access_log = os.path.join(folder, "access.log")
        config = os.path.join(folder, "squid.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"""http_port 127.0.0.1:{PROXY_PORT}
visible_hostname fleet-proxy
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
logformat fleet %ts.%03tu %Ss/%03>Hs %<st %rm %ru %[un "%{{User-Agent}}>h"
access_log stdio:{self.access_log} fleet
cache_store_log none
logfile_rotate 0
coredump_dir {folder}
cache_effective_user proxy
pinger_enable off
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
cache_mem 256 MB
maximum_object_size_in_memory 64 MB
maximum_object_size 64 MB
collapsed_forwarding on
refresh_pattern . 0 20% 4320
auth_param basic program {NCSA_AUTH} {passwords}
auth_param basic children 4 startup=1
auth_param basic realm site proxy
auth_param basic credentialsttl 1 minute
acl tls_ports port {ORIGIN_PORT} {MIRROR_PORT}
acl CONNECT method CONNECT
http_access deny CONNECT !tls_ports
acl site_users proxy_auth REQUIRED
http_access allow site_users
http_access deny all
""")
        self.start([SQUID, "-N", "-f", config], PROXY_PORT, "squid", os.path.join(folder, "squid.out"))

    def entries(self):
        """The access log's lines as dicts; lines squid writes in another form are left out."""
        found = []
        for line in _lines(self.access_log):
            m = self.LOG_LINE.match(line)
            if m:
                entry = m.groupdict()
                entry["status"], entry["bytes"] = int(entry["status"]), int(entry["bytes"])
                found.append(entry)
        return found


class Nginx(_Daemon):
    """The site's mirror of the maker's hosts: nginx over TLS passing to the origin (whose
    certificate it checks against the rehearsal's authority) through its own proxy cache, one
    request per object to the origin at a time (proxy_cache_lock). With a fault rate it answers
    that share of the Macs' media requests 503 itself, after its cache: nginx draws per request
    (split_clients over the request's id and the seed)."""

    LOG_LINE = re.compile(r'^(?P<method>\S+) (?P<path>\S+) (?P<status>\d{3}) (?P<bytes>\d+) '
                          r'(?P<cache>\S+) (?P<upstream>\S+) "(?P<agent>[^"]*)"$')

    def __init__(self, folder, authority, fault_rate=0.0, seed=1):
        if not os.path.isfile(NGINX):
            raise MacsimError(f"{NGINX} is missing (scripts/setup installs nginx)")
        self.folder = folder
        os.makedirs(os.path.join(folder, "temp"))
        os.makedirs(os.path.join(folder, "cache"))
        worker = pwd.getpwnam("www-data")
        for sub in ("temp", "cache"):
            os.chown(os.path.join(folder, sub), worker.pw_uid, worker.pw_gid)
        self.access_log = os.path.join(folder, "access.log")
        self.authority, self.seed = authority, seed
        self.config = os.path.join(folder, "nginx.conf")
        self._write_config(fault_rate)
        self.start([NGINX, "-p", folder, "-e", os.path.join(folder, "error.log"), "-c",
                    self.config], MIRROR_PORT, "nginx", os.path.join(folder, "nginx.out"))

    def calm(self):
        """Takes the faults away: nginx reloads its configuration without them (its cache stays)
        and its old worker, which drew them, ends once its requests are answered."""
        self._write_config(0.0)
        os.kill(self.process.pid, signal.SIGHUP)
        time.sleep(1.0)

    def _write_config(self, fault_rate):
        folder, authority, seed, config = self.folder, self.authority, self.seed, self.config
        temp = os.path.join(folder, "temp")
        self_update = re.escape(SELF_UPDATE_MEDIA)
        media = "|".join(re.escape(p) for p in MEDIA_PREFIXES)
        percent = f"{fault_rate * 100:.4f}".rstrip("0").rstrip(".")
        draw = f'split_clients "${{request_id}}{seed}" $fleet_draw {{ {percent}% 1; * 0; }}' \
            if fault_rate > 0 else "map $uri $fleet_draw { default 0; }"
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"""daemon off;
user www-data;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format fleet '$request_method $uri $status $body_bytes_sent $upstream_cache_status '
                   '$upstream_bytes_received "$http_user_agent"';
  access_log {self.access_log} fleet;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  proxy_cache_path {folder}/cache levels=1:2 keys_zone=mirror:10m max_size=2g inactive=1d
                   use_temp_path=off;
  # Update media (not the self-update's image) meet the faults; the draw is per request.
  map $uri $fleet_media {{ ~^{self_update} 0; ~^({media}) 1; default 0; }}
  {draw}
  map "$fleet_media$fleet_draw" $fleet_fault {{ 11 1; default 0; }}
  server {{
    listen 127.0.0.1:{MIRROR_PORT} ssl;
    ssl_certificate {authority.certificate};
    ssl_certificate_key {authority.key};
    location / {{
      if ($fleet_fault) {{ return 503; }}
      proxy_pass {ORIGIN_URL};
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {authority.authority};
      proxy_ssl_name {ORIGIN_NAME};
      proxy_http_version 1.1;
      proxy_set_header {MIRROR_HEADER} 1;
      proxy_cache mirror;
      proxy_cache_valid 200 1d;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 120s;
      proxy_cache_lock_age 120s;
    }}
  }}
}}
""")

    def entries(self):
        """The access log's lines: method, path, status, bytes sent, cache status, the bytes
        received from the origin for it ("-" for none) and the requester's User-Agent."""
        found = []
        for line in _lines(self.access_log):
            m = self.LOG_LINE.match(line)
            if m:
                entry = m.groupdict()
                entry["status"], entry["bytes"] = int(entry["status"]), int(entry["bytes"])
                upstream = entry.pop("upstream")
                # Several upstream answers for one request are listed with commas.
                entry["origin_bytes"] = sum(int(n) for n in re.findall(r"\d+", upstream))
                found.append(entry)
        return found


def _lines(path):
    """The lines of a log file; none when it was never written."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []
