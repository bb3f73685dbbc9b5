#!/usr/bin/env python3
"""Checks the Portvane stand-in itself: strict start-up and the traffic path that the
channel tests rely on (SOCKS5 inbound, routing rule, primary outbound dialled through its
dialer outbound, with each proxy's credentials)."""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "portvane.py")
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(STANDIN))
from portvane import recv_exact, splice  # noqa: E402  (byte helpers only)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server(threading.Thread):
    """A loopback server whose handler runs per connection; records what it saw."""

    def __init__(self, handler):
        super().__init__(daemon=True)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.seen = []
        self.start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            self.handler(self, c)
        except Exception as e:  # a refused client is part of the checks
            self.seen.append(("error", str(e)))
        finally:
            c.close()


def echo(server, c):
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)


def http_proxy(user, password):
    def handler(server, c):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += recv_exact(c, 1)
        lines = head.decode().split("\r\n")
        method, target, _ = lines[0].split(" ")
        auth = next((l.split(": ", 1)[1] for l in lines if l.lower().startswith("proxy-authorization:")), "")
        server.seen.append((method, target, auth))
        want = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        if method != "CONNECT" or auth != want:
            c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
            return
        host, port = target.rsplit(":", 1)
        remote = socket.create_connection((host.strip("[]"), int(port)))
        c.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        splice(c, remote)

    return handler


def socks_proxy(user, password):
    def handler(server, c):
        ver, n = recv_exact(c, 2)
        methods = recv_exact(c, n)
        if 2 not in methods:
            c.sendall(b"\x05\xff")
            return
        c.sendall(b"\x05\x02")
        recv_exact(c, 1)
        u = recv_exact(c, recv_exact(c, 1)[0]).decode()
        p = recv_exact(c, recv_exact(c, 1)[0]).decode()
        ok = (u, p) == (user, password)
        c.sendall(b"\x01" + (b"\x00" if ok else b"\x01"))
        if not ok:
            server.seen.append(("auth failed", u, p))
            return
        _, cmd, _, atyp = recv_exact(c, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(c, 4))
        else:
            host = recv_exact(c, recv_exact(c, 1)[0]).decode()
        port = int.from_bytes(recv_exact(c, 2), "big")
        server.seen.append(("CONNECT", f"{host}:{port}", u))
        remote = socket.create_connection((host, port))
        c.sendall(b"\x05\x00\x00\x01" + bytes(6))
        splice(c, remote)

    return handler


def socks_client(port, host, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    raw = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(raw)]) + raw + target_port.to_bytes(2, "big"))
    reply = recv_exact(s, 10)
    return s, reply[1]


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cwd = self.dir.name
        self.api = f"127.0.0.1:{free_port()}"
        os.makedirs(os.path.join(self.cwd, "Logs"))
        self.config = os.path.join(self.cwd, "server.json")
        self.write_config({
            "api": {"listen": self.api, "services": ["HandlerService", "StatsService", "RoutingService"],
                    "tag": "api"},
            "log": {"access": f"{self.cwd}/Logs/261221_access.log",
                    "error": f"{self.cwd}/Logs/261221_error.log", "loglevel": "info"},
            "routing": {},
        })
        self.proc = None

    def tearDown(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()

    def write_config(self, doc):
        with open(self.config, "w") as f:
            f.write(json.dumps(doc, indent=2, sort_keys=True) + "\n")

    def start(self):
        self.proc = subprocess.Popen([sys.executable, STANDIN, "run", "-c", self.config], cwd=self.cwd)
        deadline = time.monotonic() + 20
        host, port = self.api.split(":")
        while time.monotonic() < deadline:
            try:
                socket.create_connection((host, int(port)), timeout=0.5).close()
                return
            except OSError:
                self.assertIsNone(self.proc.poll(), "stand-in exited")
                time.sleep(0.02)
        self.fail("stand-in never became ready")

    def api_call(self, command, *rest, body=None):
        args = [sys.executable, STANDIN, "api", command, "--server", self.api, "--timeout", "3", "--json"]
        args += list(rest)
        if body is not None:
            path = os.path.join(self.cwd, f"api-{command}.json")
            with open(path, "w") as f:
                f.write(json.dumps(body, indent=2, sort_keys=True) + "\n")
            args.append(path)
        r = subprocess.run(args, cwd=self.cwd, capture_output=True, text=True, timeout=30)
        return r.returncode, r.stdout + r.stderr

    def add_channel(self, primary):
        relay = Server(http_proxy("relay-user", "relay-pass"))
        code, out = self.api_call("adi", body={"inbounds": [{
            "listen": "127.0.0.1", "port": 0, "protocol": "socks",
            "settings": {"auth": "noauth", "ip": "127.0.0.1", "udp": False}, "tag": "c-in"}]})
        self.assertEqual(code, 0, out)
        port = json.loads(out)["inbounds"][0]["port"]
        system = {"protocol": "http", "tag": "c-out-system", "settings": {"servers": [{
            "address": "127.0.0.1", "port": relay.port,
            "users": [{"pass": "relay-pass", "user": "relay-user"}]}]}}
        primary = dict(primary, tag="c-out")
        primary.setdefault("streamSettings", {})["sockopt"] = {"dialerProxy": "c-out-system"}
        code, out = self.api_call("ado", body={"outbounds": [system, primary]})
        self.assertEqual(code, 0, out)
        code, out = self.api_call("adrules", "-append", body={"routing": {"rules": [{
            "inboundTag": ["c-in"], "outboundTag": "c-out", "ruleTag": "c-rule", "type": "field"}]}})
        self.assertEqual(code, 0, out)
        return port, relay

    def test_traffic_through_each_upstream_kind_and_the_dialer(self):
        target = Server(echo)
        kinds = {
            "http": (http_proxy("u", "p"), lambda port: {
                "protocol": "http", "settings": {"servers": [{
                    "address": "127.0.0.1", "port": port, "users": [{"pass": "p", "user": "u"}]}]}},
                     ("CONNECT", f"127.0.0.1:{target.port}", "Basic " + base64.b64encode(b"u:p").decode())),
            "socks": (socks_proxy("su", "sp"), lambda port: {
                "protocol": "socks", "settings": {"servers": [{
                    "address": "127.0.0.1", "port": port, "users": [{"pass": "sp", "user": "su"}]}]}},
                      ("CONNECT", f"127.0.0.1:{target.port}", "su")),
        }
        self.start()
        for kind, (handler, outbound, want) in kinds.items():
            with self.subTest(kind):
                for cmd, tag in (("rmrules", "c-rule"), ("rmi", "c-in"), ("rmo", "c-out"), ("rmo", "c-out-system")):
                    self.api_call(cmd, tag)
                upstream = Server(handler)
                port, relay = self.add_channel(outbound(upstream.port))
                s, status = socks_client(port, "127.0.0.1", target.port)
                self.assertEqual(status, 0)
                s.sendall(b"ping")
                self.assertEqual(recv_exact(s, 4), b"ping")
                s.close()
                auth = "Basic " + base64.b64encode(b"relay-user:relay-pass").decode()
                self.assertEqual(relay.seen, [("CONNECT", f"127.0.0.1:{upstream.port}", auth)])
                self.assertEqual(upstream.seen, [want])

        # A removed inbound no longer accepts connections.
        self.assertEqual(self.api_call("rmi", "c-in")[0], 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_refusals(self):
        self.start()
        cases = [
            ("adi", {"inbounds": [{"listen": "0.0.0.0", "port": 0, "protocol": "socks",
                                   "settings": {"auth": "noauth", "ip": "127.0.0.1", "udp": False},
                                   "tag": "x"}]}, "inbounds[0].listen"),
            ("ado", {"outbounds": [{"protocol": "ftp", "settings": {}, "tag": "x"}]}, "unsupported"),
            ("ado", {"outbounds": [{"protocol": "http", "tag": "x", "extra": 1,
                                    "settings": {"servers": [{"address": "a", "port": 1}]}}]}, "unknown member"),
            ("adrules", {"routing": {"rules": [{"inboundTag": "x", "outboundTag": "y", "ruleTag": "z",
                                                "type": "field"}]}}, "inboundTag"),
        ]
        for command, body, text in cases:
            with self.subTest(command=command, text=text):
                code, out = self.api_call(command, body=body)
                self.assertEqual(code, 1)
                self.assertIn(text, out)
        code, out = self.api_call("adrules", "-replace", body=cases[3][1])
        self.assertIn("unknown flag -replace", out)

    def test_strict_server_config(self):
        with open(self.config) as f:
            doc = json.load(f)
        doc["api"]["extra"] = True
        self.write_config(doc)
        r = subprocess.run([sys.executable, STANDIN, "run", "-c", self.config], cwd=self.cwd,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 23)
        self.assertIn("unknown member 'extra'", r.stderr)
        with open(os.path.join(self.cwd, "journal.jsonl")) as f:
            entry = json.loads(f.readline())
        self.assertIn("error", entry)


if __name__ == "__main__":
    unittest.main()
