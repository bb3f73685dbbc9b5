#!/usr/bin/env python3
"""Stand-in of the Portvane proxy program for the launcher's tests.

  Portvane run -c FILE
      Reads the server configuration strictly, serves the command API on its "api.listen"
      address, and carries SOCKS5 traffic of every added inbound through the outbound that
      a routing rule names (HTTP CONNECT with Basic credentials, TLS for "https" servers,
      SOCKS5 with user name and password, each dialled through its "dialerProxy").
  Portvane api CMD --server ADDR --timeout N --json [flags] [args]
      Commands adi, ado, adrules (flag -append), rmi, rmo, rmrules. Exit status 0 with the
      answer on standard output; 1 with the error on standard error.

State lives in the working directory:
  journal.jsonl   one JSON line per process: argv, cwd, pid, the outcome, and for commands
                  with a body file a copy of it in bodies/ and the file's permission bits.
  standin.json    optional knobs, read when a process starts and for every command:
    ready_delay_ms       wait before the API accepts connections
    never_ready          never open the API listener
    exit_after_ready_ms  end the run process (status 3) this long after it became ready
    exit_runs            apply exit_after_ready_ms only to the first N run processes
    fail                 {"adi": N, ...}: the first N calls of a command fail (per run process)
    hang                 ["rmi", ...]: the command's process blocks and never answers
    port_answer          "missing" or "zero": the answer of adi lacks its port or gives 0
    tls_ca_file          verify TLS servers of https outbounds against this CA file
    ready_gate           path of a FIFO: a run process opens it for reading and waits for
                         its end before it opens the API, so a test can act in between
"""

import base64
import ipaddress
import json
import os
import shutil
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.request
import urllib.error
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(1, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "proxyproto"))
from proxyproto import read_socks_target, recv_exact, socks_reply, splice  # noqa: E402

JOURNAL = "journal.jsonl"
KNOBS = "standin.json"
SERVICES = ["HandlerService", "StatsService", "RoutingService"]


class Refused(Exception):
    pass


def knobs():
    try:
        with open(KNOBS, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def journal(entry):
    entry.setdefault("pid", os.getpid())
    entry.setdefault("time", time.time())
    line = (json.dumps(entry, sort_keys=True) + "\n").encode()
    fd = os.open(JOURNAL, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def run_count():
    try:
        with open(JOURNAL, encoding="utf-8") as f:
            return sum(1 for line in f if json.loads(line).get("mode") == "run")
    except FileNotFoundError:
        return 0


# ---- strict shape checks ------------------------------------------------------------


def need(cond, what):
    if not cond:
        raise Refused(what)


def obj(value, where, required, optional=()):
    need(isinstance(value, dict), f"{where}: object expected")
    for k in value:
        need(k in required or k in optional, f"{where}: unknown member {k!r}")
    for k in required:
        need(k in value, f"{where}: missing member {k!r}")
    return value


def text(value, where, nonempty=True):
    need(isinstance(value, str) and (value or not nonempty), f"{where}: text expected")
    return value


def port(value, where, allow_zero=False):
    need(isinstance(value, int) and not isinstance(value, bool), f"{where}: number expected")
    need((allow_zero or value > 0) and 0 <= value <= 65535, f"{where}: bad port {value}")
    return value


def read_server_config(path):
    with open(path, "rb") as f:
        raw = f.read()
    need(raw.endswith(b"\n"), "server config: no final line feed")
    doc = json.loads(raw.decode("utf-8"))
    obj(doc, "server config", ("api", "log", "routing"))
    api = obj(doc["api"], "api", ("listen", "services", "tag"))
    listen = text(api["listen"], "api.listen")
    host, _, p = listen.rpartition(":")
    need(host == "127.0.0.1" and p.isdigit() and 0 < int(p) < 65536, f"api.listen: {listen}")
    need(api["services"] == SERVICES, "api.services")
    need(api["tag"] == "api", "api.tag")
    log = obj(doc["log"], "log", ("access", "error", "loglevel"))
    for key, suffix in (("access", "_access.log"), ("error", "_error.log")):
        v = text(log[key], f"log.{key}")
        need("\\" not in v and v.endswith(suffix), f"log.{key}: {v}")
    need(log["loglevel"] == "info", "log.loglevel")
    need(doc["routing"] == {}, "routing: empty object expected")
    return ("127.0.0.1", int(p)), log


def check_inbounds(body):
    obj(body, "body", ("inbounds",))
    need(isinstance(body["inbounds"], list) and body["inbounds"], "inbounds: list expected")
    for i, ib in enumerate(body["inbounds"]):
        w = f"inbounds[{i}]"
        obj(ib, w, ("listen", "port", "protocol", "settings", "tag"))
        need(ib["listen"] == "127.0.0.1", f"{w}.listen")
        port(ib["port"], f"{w}.port", allow_zero=True)
        need(ib["protocol"] == "socks", f"{w}.protocol")
        s = obj(ib["settings"], f"{w}.settings", ("auth", "ip", "udp"))
        need(s["auth"] == "noauth", f"{w}.settings.auth")
        text(s["ip"], f"{w}.settings.ip")
        need(isinstance(s["udp"], bool), f"{w}.settings.udp")
        text(ib["tag"], f"{w}.tag")
    return body["inbounds"]


def check_outbounds(body):
    obj(body, "body", ("outbounds",))
    need(isinstance(body["outbounds"], list) and body["outbounds"], "outbounds: list expected")
    for i, ob in enumerate(body["outbounds"]):
        w = f"outbounds[{i}]"
        obj(ob, w, ("protocol", "settings", "tag"), ("streamSettings",))
        text(ob["tag"], f"{w}.tag")
        proto = ob["protocol"]
        if proto in ("http", "socks"):
            s = obj(ob["settings"], f"{w}.settings", ("servers",))
            need(isinstance(s["servers"], list) and len(s["servers"]) == 1, f"{w}.servers")
            srv = obj(s["servers"][0], f"{w}.servers[0]", ("address", "port"), ("users",))
            text(srv["address"], f"{w}.servers[0].address")
            port(srv["port"], f"{w}.servers[0].port")
            if "users" in srv:
                need(isinstance(srv["users"], list) and len(srv["users"]) == 1, f"{w}.users")
                u = obj(srv["users"][0], f"{w}.users[0]", ("pass", "user"))
                text(u["user"], f"{w}.users[0].user", nonempty=False)
                text(u["pass"], f"{w}.users[0].pass", nonempty=False)
        elif proto == "ssh":
            s = obj(ob["settings"], f"{w}.settings", ("address", "port"),
                    ("username", "password", "private_key", "passphrase", "known_hosts_path",
                     "ignore_host_key", "timeout_seconds"))
            text(s["address"], f"{w}.settings.address")
            port(s["port"], f"{w}.settings.port")
            for k in ("username", "password", "private_key", "passphrase", "known_hosts_path"):
                if k in s:
                    text(s[k], f"{w}.settings.{k}")
            if "ignore_host_key" in s:
                need(s["ignore_host_key"] is True, f"{w}.settings.ignore_host_key")
            if "timeout_seconds" in s:
                need(isinstance(s["timeout_seconds"], int) and s["timeout_seconds"] > 0,
                     f"{w}.settings.timeout_seconds")
        else:
            raise Refused(f"{w}.protocol: unsupported {proto!r}")
        if "streamSettings" in ob:
            ss = obj(ob["streamSettings"], f"{w}.streamSettings", (),
                     ("security", "tlsSettings", "sockopt", "network"))
            if "security" in ss:
                need(ss["security"] == "tls" and "tlsSettings" in ss, f"{w}.security")
                obj(ss["tlsSettings"], f"{w}.tlsSettings", ("serverName",))
                text(ss["tlsSettings"]["serverName"], f"{w}.tlsSettings.serverName")
            if "network" in ss:
                need(ss["network"] == "tcp", f"{w}.network")
            if "sockopt" in ss:
                so = obj(ss["sockopt"], f"{w}.sockopt", ("dialerProxy",))
                text(so["dialerProxy"], f"{w}.sockopt.dialerProxy")
    return body["outbounds"]


def check_rules(body):
    obj(body, "body", ("routing",))
    r = obj(body["routing"], "routing", ("rules",))
    need(isinstance(r["rules"], list) and r["rules"], "routing.rules: list expected")
    for i, rule in enumerate(r["rules"]):
        w = f"rules[{i}]"
        obj(rule, w, ("inboundTag", "outboundTag", "ruleTag", "type"))
        need(isinstance(rule["inboundTag"], list) and rule["inboundTag"], f"{w}.inboundTag")
        for t in rule["inboundTag"]:
            text(t, f"{w}.inboundTag")
        text(rule["outboundTag"], f"{w}.outboundTag")
        text(rule["ruleTag"], f"{w}.ruleTag")
        need(rule["type"] == "field", f"{w}.type")
    return r["rules"]


# ---- traffic ----------------------------------------------------------------------


def host_port(host, p):
    return f"[{host}]:{p}" if ":" in host else f"{host}:{p}"


def http_connect(sock, host, p, user):
    target = host_port(host, p)
    head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
    if user is not None:
        cred = base64.b64encode(f"{user['user']}:{user['pass']}".encode()).decode()
        head += f"Proxy-Authorization: Basic {cred}\r\n"
    sock.sendall((head + "\r\n").encode())
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):  # byte by byte: nothing past the head is taken
        answer += recv_exact(sock, 1)
        need(len(answer) < 16384, "CONNECT answer too long")
    status = answer.split(b"\r\n", 1)[0].split(b" ")
    if len(status) < 2 or status[1] != b"200":
        raise ConnectionError(f"CONNECT answered {answer.splitlines()[0]!r}")


def socks_address(host):
    try:
        ip = ipaddress.ip_address(host)
        return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        raw = host.encode("idna")
        return b"\x03" + bytes([len(raw)]) + raw


def socks_connect(sock, host, p, user):
    sock.sendall(b"\x05\x01" + (b"\x02" if user is not None else b"\x00"))
    ver, method = recv_exact(sock, 2)
    if ver != 5 or method == 0xFF:
        raise ConnectionError("SOCKS5 server refused the method")
    if method == 2:
        u, pw = user["user"].encode(), user["pass"].encode()
        sock.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(pw)]) + pw)
        if recv_exact(sock, 2)[1] != 0:
            raise ConnectionError("SOCKS5 authentication failed")
    sock.sendall(b"\x05\x01\x00" + socks_address(host) + p.to_bytes(2, "big"))
    head = recv_exact(sock, 4)
    if head[1] != 0:
        raise ConnectionError(f"SOCKS5 connect failed with {head[1]}")
    atyp = head[3]
    n = {1: 4, 4: 16}.get(atyp) or recv_exact(sock, 1)[0]
    recv_exact(sock, n + 2)


class Daemon:
    def __init__(self):
        self.lock = threading.Lock()
        self.inbounds = {}  # tag -> (config, listening socket)
        self.outbounds = {}  # tag -> config
        self.rules = []  # rule objects in order
        self.failures = {}  # command -> failures served

    # Commands ------------------------------------------------------------------
    def command(self, name, flags, args, body):
        k = knobs()
        with self.lock:
            served = self.failures.get(name, 0)
            if served < int(k.get("fail", {}).get(name, 0)):
                self.failures[name] = served + 1
                raise Refused(f"injected failure {served + 1} of {name}")
        handler = getattr(self, "cmd_" + name, None)
        need(handler is not None, f"unknown command {name}")
        allowed = {"adrules": {"-append"}}.get(name, set())
        for f in flags:
            need(f in allowed, f"{name}: unknown flag {f}")
        need(len(args) == 1, f"{name}: exactly one argument expected")
        return handler(flags, args[0], body)

    def cmd_adi(self, flags, arg, body):
        added = []
        for ib in check_inbounds(body):
            with self.lock:
                need(ib["tag"] not in self.inbounds, f"existing tag found: {ib['tag']}")
                lst = socket.create_server((ib["listen"], ib["port"]))
                self.inbounds[ib["tag"]] = (ib, lst)
            threading.Thread(target=self.serve_inbound, args=(ib["tag"], lst), daemon=True).start()
            added.append({"tag": ib["tag"], "port": lst.getsockname()[1]})
        mode = knobs().get("port_answer")
        for a in added:
            if mode == "missing":
                del a["port"]
            elif mode == "zero":
                a["port"] = 0
        return {"inbounds": added}

    def cmd_ado(self, flags, arg, body):
        obs = check_outbounds(body)
        with self.lock:
            tags = [o["tag"] for o in obs]
            need(len(set(tags)) == len(tags), "duplicate outbound tags")
            for o in obs:
                need(o["tag"] not in self.outbounds, f"existing tag found: {o['tag']}")
                d = o.get("streamSettings", {}).get("sockopt", {}).get("dialerProxy")
                need(d is None or d in self.outbounds or d in tags, f"unknown dialerProxy {d}")
            for o in obs:
                self.outbounds[o["tag"]] = o
        return {"outbounds": [{"tag": t} for t in tags]}

    def cmd_adrules(self, flags, arg, body):
        rules = check_rules(body)
        with self.lock:
            existing = self.rules if "-append" in flags else []
            have = {r["ruleTag"] for r in existing}
            for r in rules:
                need(r["ruleTag"] not in have, f"existing rule tag: {r['ruleTag']}")
                have.add(r["ruleTag"])
            self.rules = existing + rules
        return {"rules": [r["ruleTag"] for r in rules]}

    def cmd_rmi(self, flags, tag, body):
        with self.lock:
            need(tag in self.inbounds, f"inbound not found: {tag}")
            _, lst = self.inbounds.pop(tag)
        try:
            lst.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread; close alone does not
        except OSError:
            pass
        lst.close()
        return {"removed": tag}

    def cmd_rmo(self, flags, tag, body):
        with self.lock:
            need(tag in self.outbounds, f"outbound not found: {tag}")
            del self.outbounds[tag]
        return {"removed": tag}

    def cmd_rmrules(self, flags, tag, body):
        with self.lock:
            left = [r for r in self.rules if r["ruleTag"] != tag]
            need(len(left) < len(self.rules), f"rule not found: {tag}")
            self.rules = left
        return {"removed": tag}

    # Traffic -------------------------------------------------------------------
    def serve_inbound(self, tag, lst):
        while True:
            try:
                conn, _ = lst.accept()
            except OSError:
                return
            threading.Thread(target=self.socks_session, args=(tag, conn), daemon=True).start()

    def route(self, inbound_tag):
        with self.lock:
            for r in self.rules:
                if inbound_tag in r["inboundTag"]:
                    return r["outboundTag"]
        return None

    def dial(self, tag, host, p, depth=0):
        need(depth < 8, "dialerProxy chain too long")
        with self.lock:
            ob = self.outbounds.get(tag)
        if ob is None:
            raise ConnectionError(f"outbound not found: {tag}")
        if ob["protocol"] == "ssh":
            raise ConnectionError("ssh outbounds carry no traffic in this stand-in")
        srv = ob["settings"]["servers"][0]
        user = srv.get("users", [None])[0]
        ss = ob.get("streamSettings", {})
        dialer = ss.get("sockopt", {}).get("dialerProxy")
        if dialer:
            sock = self.dial(dialer, srv["address"], srv["port"], depth + 1)
        else:
            sock = socket.create_connection((srv["address"], srv["port"]), timeout=10)
        sock.settimeout(10)
        if ss.get("security") == "tls":
            ca = knobs().get("tls_ca_file")
            ctx = ssl.create_default_context(cafile=ca) if ca else ssl._create_unverified_context()
            sock = ctx.wrap_socket(sock, server_hostname=ss["tlsSettings"]["serverName"])
        if ob["protocol"] == "http":
            http_connect(sock, host, p, user)
        else:
            socks_connect(sock, host, p, user)
        sock.settimeout(None)
        return sock

    def socks_session(self, tag, conn):
        try:
            conn.settimeout(10)
            ver, n = recv_exact(conn, 2)
            methods = recv_exact(conn, n)
            if ver != 5 or 0 not in methods:
                conn.sendall(b"\x05\xff")
                raise ConnectionError("no acceptable method")
            conn.sendall(b"\x05\x00")
            ver, cmd, _, atyp = recv_exact(conn, 4)
            host, p = read_socks_target(conn, atyp)
            if cmd != 1:
                conn.sendall(socks_reply(0x07))
                raise ConnectionError("only CONNECT is served")
            out = self.route(tag)
            try:
                if out is None:
                    raise ConnectionError("no routing rule")
                remote = self.dial(out, host, p)
            except Exception:
                conn.sendall(socks_reply(0x05))
                raise
            conn.sendall(socks_reply(0x00))
            conn.settimeout(None)
            splice(conn, remote)
        except Exception:
            conn.close()


def make_api_handler(daemon):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            req = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            try:
                out = daemon.command(req["command"], req["flags"], req["args"], req.get("body"))
                code, answer = 200, out
            except (Refused, OSError, ValueError) as e:
                code, answer = 400, {"error": str(e)}
            raw = json.dumps(answer).encode()
            self.send_response(code)
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)

    return Handler


def run_mode(argv):
    entry = {"mode": "run", "argv": argv, "cwd": os.getcwd()}
    k = knobs()
    number = run_count() + 1
    try:
        need(len(argv) == 3 and argv[1] == "-c", "usage: run -c FILE")
        listen, log = read_server_config(argv[2])
        with open(log["error"], "a", encoding="utf-8") as f:
            f.write("started\n")
        os.makedirs("configs", exist_ok=True)
        entry["config_copy"] = os.path.abspath(shutil.copy(argv[2], f"configs/server-{os.getpid()}.json"))
    except (Refused, OSError, ValueError) as e:
        entry["error"] = str(e)
        journal(entry)
        print(f"Portvane: {e}", file=sys.stderr)
        return 23
    entry["api"] = f"{listen[0]}:{listen[1]}"
    journal(entry)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    if k.get("never_ready"):
        while True:
            time.sleep(3600)
    time.sleep(int(k.get("ready_delay_ms", 0)) / 1000)
    if k.get("ready_gate"):
        with open(k["ready_gate"], "rb") as gate:
            gate.read()
    try:
        server = ThreadingHTTPServer(listen, make_api_handler(Daemon()))
    except OSError as e:
        journal({"mode": "exit", "error": f"api listen: {e}"})
        return 24
    server.daemon_threads = True
    journal({"mode": "ready", "api": entry["api"]})
    if "exit_after_ready_ms" in k and number <= int(k.get("exit_runs", 1 << 30)):
        threading.Timer(int(k["exit_after_ready_ms"]) / 1000, lambda: os._exit(3)).start()
    server.serve_forever()
    return 0


def api_mode(argv):
    entry = {"mode": "api", "argv": argv, "cwd": os.getcwd()}
    code = 1
    try:
        need(len(argv) >= 2, "usage: api CMD --server ADDR --timeout N --json [flags] [args]")
        command, rest = argv[1], argv[2:]
        server = timeout = None
        as_json = False
        flags, args = [], []
        i = 0
        while i < len(rest):
            a = rest[i]
            if a in ("--server", "--timeout"):
                need(i + 1 < len(rest), f"{a} needs a value")
                if a == "--server":
                    server = rest[i + 1]
                else:
                    timeout = float(rest[i + 1])
                i += 2
                continue
            if a == "--json":
                as_json = True
            elif a.startswith("-"):
                flags.append(a)
            else:
                args.append(a)
            i += 1
        need(server and timeout and as_json, "--server, --timeout and --json are required")
        entry.update(command=command, flags=flags, args=args)
        if command in knobs().get("hang", []):
            journal(dict(entry, hang=True))
            while True:
                time.sleep(3600)
        body = None
        if command in ("adi", "ado", "adrules"):
            need(len(args) == 1, f"{command}: one body file expected")
            st = os.stat(args[0])
            entry["body_mode"] = oct(st.st_mode & 0o777)
            os.makedirs("bodies", exist_ok=True)
            entry["body_copy"] = os.path.abspath(
                shutil.copy(args[0], f"bodies/{os.getpid()}-{os.path.basename(args[0])}"))
            with open(args[0], "rb") as f:
                raw = f.read()
            need(raw.endswith(b"\n"), "body: no final line feed")
            body = json.loads(raw.decode("utf-8"))
        req = json.dumps({"command": command, "flags": flags, "args": args, "body": body}).encode()
        http = urllib.request.Request(f"http://{server}/api", data=req, method="POST")
        # The API is on loopback: proxy variables of the environment must not divert it.
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with direct.open(http, timeout=timeout) as resp:
                answer = resp.read().decode()
            print(answer)
            entry["answer"] = json.loads(answer)
            code = 0
        except urllib.error.HTTPError as e:
            msg = json.loads(e.read().decode()).get("error", str(e))
            raise Refused(msg)
    except (Refused, OSError, ValueError) as e:
        entry["error"] = str(e)
        print(f"Portvane api {argv[1] if len(argv) > 1 else ''}: {e}", file=sys.stderr)
    entry["exit"] = code
    journal(entry)
    return code


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == "run":
        return run_mode(argv)
    if argv and argv[0] == "api":
        return api_mode(argv)
    print("usage: Portvane run -c FILE | api CMD ...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
