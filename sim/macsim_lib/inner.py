"""The first program inside a machine's sandbox: starts the update service, runs the command.

Runs as root in the sandbox's private network namespace. It listens on the service address before
the command starts (so that the command's first request cannot miss the service), starts the
command as the requested user, serves until the command ends, and exits with the command's status
(128 + the signal number when the command was killed by a signal).

It also listens for the machine's distributed notifications (listen_for_notifications).
Kept to a few fast imports: it runs on every `macsim run`. Takes one argument, a JSON object:
  argv, cwd, env, uid, gid, groups   the command and how to start it
  background: [{argv, cwd, env, uid, gid, groups}]   processes started before it, left running
  service: null, or {root, log, host, port, faults, proxy}   the folder served, the request log,
          faults.json, whose "service" object maps URL paths to {"status": code, "delay_ms": ms}
          answers, and proxy.json: when it exists ({"user", "password"}), the service is an
          authenticating proxy and answers 407 to every request whose Proxy-Authorization header
          does not carry exactly those Basic credentials
"""

import base64
import binascii
import json
import os
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

# macsim's own failure status (errors.EXIT_MACSIM; this script runs alone in the sandbox and
# imports nothing of the package).
EXIT_MACSIM = 125

TYPES = {
    ".xml": "application/xml",
    ".plist": "application/xml",
    ".json": "application/json",
    ".txt": "text/plain",
    ".html": "text/html",
}
REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           407: "Proxy Authentication Required", 500: "Internal Server Error",
           503: "Service Unavailable"}


class Service:
    """A small HTTP/1.1 server for the files of one folder; one thread per connection."""

    def __init__(self, root, log_path, host, port, faults, proxy=None):
        self.root = os.path.realpath(root)
        self.faults = faults
        self.proxy = proxy
        self.log = open(log_path, "a", buffering=1, encoding="utf-8")
        self.log_lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def record(self, entry):
        with self.log_lock:
            self.log.write(json.dumps(entry) + "\n")

    def handle(self, conn):
        conn.settimeout(60)
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
                if len(data) > 1 << 20:
                    return
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            parts = head[0].split(" ")
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip()] = value.strip()
            if len(parts) != 3:
                self.reply(conn, "", "", headers, 400, None)
                return
            method, target = parts[0], parts[1]
            proxy_auth = self.proxy_auth(headers)
            if proxy_auth is not None:
                # The log shows whether credentials came and matched, never the credentials.
                headers = {k: "****" if k.lower() == "proxy-authorization" else v
                           for k, v in headers.items()}
                if proxy_auth != "ok":
                    self.reply(conn, method, target, headers, 407, None, proxy_auth=proxy_auth)
                    return
            if method not in ("GET", "HEAD"):
                self.reply(conn, method, target, headers, 405, None)
                return
            url_path = urllib.parse.urlsplit(target).path
            fault = self.faults.get(url_path, {})
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000)
            if fault.get("status"):
                self.reply(conn, method, target, headers, fault["status"], None)
                return
            served = self.open(url_path)
            if served is None:
                self.reply(conn, method, target, headers, 404, None)
                return
            with served:
                self.reply(conn, method, target, headers, 200, served, method == "HEAD")
        except OSError:
            pass
        finally:
            conn.close()

    def proxy_auth(self, headers):
        """None when the service is no proxy; else "ok", "none" (no credentials) or "wrong"."""
        if self.proxy is None:
            return None
        sent = next((v for k, v in headers.items() if k.lower() == "proxy-authorization"), None)
        if sent is None:
            return "none"
        scheme, _, token = sent.partition(" ")
        try:
            decoded = base64.b64decode(token.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            return "wrong"
        expected = f"{self.proxy['user']}:{self.proxy['password']}"
        return "ok" if scheme.lower() == "basic" and decoded == expected else "wrong"

    def open(self, url_path):
        """The served file opened for reading, or None; nothing outside the folder is served."""
        relative = urllib.parse.unquote(url_path).lstrip("/")
        path = os.path.realpath(os.path.join(self.root, relative))
        if not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            return None
        try:
            return open(path, "rb")
        except OSError:
            return None

    def reply(self, conn, method, target, headers, status, body, head_only=False,
              proxy_auth=None):
        size = os.fstat(body.fileno()).st_size if body is not None else 0
        kind = TYPES.get(os.path.splitext(target.split("?")[0])[1], "application/octet-stream")
        extra = 'Proxy-Authenticate: Basic realm="macsim"\r\n' if status == 407 else ""
        head = (
            f"HTTP/1.1 {status} {REASONS.get(status, 'Injected Fault')}\r\nContent-Type: {kind}\r\n"
            f"{extra}Content-Length: {size}\r\nConnection: close\r\n\r\n"
        ).encode("latin-1")
        entry = {"time": round(time.time(), 3), "method": method, "path": target, "status": status,
                 "bytes": size, "headers": headers}
        if self.proxy is not None:
            entry["proxy_auth"] = proxy_auth or "ok"
        self.record(entry)
        conn.sendall(head)
        if body is not None and not head_only:
            conn.sendfile(body)


NOTIFICATION_SOCKET = "/private/var/run/distnoted.sock"
CALLS_LOG = "/private/var/macsim/calls.log"


def listen_for_notifications():
    """The machine's distributed-notification centre: a datagram socket at NOTIFICATION_SOCKET that
    records each notification ("name\tobject") as a line {"entry": "notification", "name",
    "object"} of calls.log. Only root may post (mode 0600). Returns a function that records what
    is still queued, for the end of the run."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        if os.path.lexists(NOTIFICATION_SOCKET):
            os.unlink(NOTIFICATION_SOCKET)
        sock.bind(NOTIFICATION_SOCKET)
        os.chmod(NOTIFICATION_SOCKET, 0o600)
    except OSError:
        # A scenario that put something else there has no notification centre.
        sock.close()
        return lambda: None
    lock = threading.Lock()

    def record(data):
        name, _, obj = data.decode("utf-8", "replace").partition("\t")
        fd = os.open(CALLS_LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "a", encoding="utf-8") as f:
            f.write(json.dumps({"entry": "notification", "name": name, "object": obj}) + "\n")

    sock.setblocking(False)

    def take():
        # Receiving and recording happen under one lock, so the end of the run misses nothing.
        with lock:
            while True:
                try:
                    record(sock.recv(65536))
                except OSError:
                    return

    def serve():
        while True:
            try:
                select.select([sock], [], [], 0.5)
            except (OSError, ValueError):
                return
            take()

    threading.Thread(target=serve, daemon=True).start()
    return take


def start_child(config):
    """Starts a command; returns its pid once it runs, or None with the reason on standard
    error when it cannot be started."""
    ready, failed = os.pipe()  # closed on exec: an empty read means the program runs
    pid = os.fork()
    if pid == 0:
        try:
            # Python ignores SIGPIPE for itself; the command starts with the default actions.
            for sig in (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(sig, signal.SIG_DFL)
            os.setgroups(config["groups"])
            os.setgid(config["gid"])
            os.setuid(config["uid"])
            os.chdir(config["cwd"])
            os.execvpe(config["argv"][0], config["argv"], config["env"])
        except OSError as error:
            os.write(failed, f"cannot run {config['argv'][0]}: {error.strerror}".encode())
        os._exit(EXIT_MACSIM)
    os.close(failed)
    with os.fdopen(ready, "rb") as f:
        reason = f.read()
    if reason:
        os.waitpid(pid, 0)
        sys.stderr.write(f"macsim: {reason.decode()}\n")
        return None
    return pid


def start_service(svc):
    """The update service, listening (it serves once its thread runs)."""
    try:
        with open(svc["faults"], encoding="utf-8") as f:
            faults = json.load(f).get("service", {})
    except (OSError, ValueError, AttributeError):
        faults = {}
    try:
        with open(svc["proxy"], encoding="utf-8") as f:
            proxy = json.load(f)
    except FileNotFoundError:
        proxy = None
    return Service(svc["root"], svc["log"], svc["host"], svc["port"], faults, proxy)


def main():
    config = json.loads(sys.argv[1])
    service = start_service(config["service"]) if config["service"] is not None else None
    drain_notifications = listen_for_notifications()
    # The machine's running applications start first, so the command finds them running.
    for background in config["background"]:
        if start_child(background) is None:
            os._exit(EXIT_MACSIM)
    pid = start_child(config)
    if pid is None:
        os._exit(EXIT_MACSIM)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, lambda number, _frame: os.kill(pid, number))
    if service is not None:
        threading.Thread(target=service.serve, daemon=True).start()
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            break
        except InterruptedError:
            continue
    if service is not None:
        service.sock.close()
    drain_notifications()
    if os.WIFSIGNALED(status):
        os._exit(128 + os.WTERMSIG(status))
    os._exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
