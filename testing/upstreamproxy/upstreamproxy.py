#!/usr/bin/env python3
"""Small proxies and servers on loopback for the launcher's proxy tests.

  upstreamproxy MODE [--user U --pass P] [--journal FILE] [--status N] [--greet TEXT]
                     [--tls CERT KEY]

MODE
  http      HTTP CONNECT proxy; with --user/--pass it wants Basic credentials (407 else).
            --status N answers every CONNECT with N instead of connecting.
            --greet TEXT is sent right behind the 200 answer, in the same write.
            --tls CERT KEY serves it over TLS (an "https" proxy).
            --hold-first FIFO: the first CONNECT waits, before it connects, until the FIFO
            (opened for reading) has been opened and closed by its writer.
  socks5    SOCKS5 proxy (CONNECT); with --user/--pass it wants RFC 1929 credentials.
  echo      TCP echo: sends back what it reads; half-closes once the client did.
  httpecho  HTTP/1.1 server answering every request with "echo:" and the request body.

Prints the listening port and a line feed on standard output once it accepts
connections. The journal gets one JSON line per connection: mode, what was asked
(target for proxies), the user that was presented, and the outcome.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys
import threading

sys.path.insert(1, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "proxyproto"))
from proxyproto import read_socks_target, recv_exact, socks_reply, splice  # noqa: E402


def read_head(sock):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += recv_exact(sock, 1)
        if len(head) > 65536:
            raise ConnectionError("head too long")
    return head.decode("latin-1")


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()

    def journal(self, entry):
        if not self.args.journal:
            return
        entry["mode"] = self.args.mode
        with self.lock:
            with open(self.args.journal, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")

    def want_auth(self):
        return self.args.user is not None or self.args.password is not None

    def http(self, conn):
        head = read_head(conn)
        lines = head.split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        user = None
        auth = headers.get("proxy-authorization", "")
        if auth.lower().startswith("basic "):
            try:
                user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            except ValueError:
                user, pw = None, None
        entry = {"method": method, "target": target, "user": user, "host": headers.get("host")}
        if self.want_auth() and (user != self.args.user or pw != self.args.password):
            self.journal(dict(entry, outcome="407"))
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"upstream\"\r\nContent-Length: 0\r\n\r\n")
            return
        if method != "CONNECT":
            self.journal(dict(entry, outcome="405"))
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if self.args.status:
            self.journal(dict(entry, outcome=str(self.args.status)))
            conn.sendall(f"HTTP/1.1 {self.args.status} Refused\r\nContent-Length: 0\r\n\r\n".encode())
            return
        with self.lock:
            self.connects = getattr(self, "connects", 0) + 1
            first = self.connects == 1
        if first and self.args.hold_first:
            with open(self.args.hold_first, "rb") as gate:
                gate.read()
        host, _, port = target.rpartition(":")
        try:
            remote = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            remote.settimeout(None)
        except OSError as e:
            self.journal(dict(entry, outcome="502", error=str(e)))
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.journal(dict(entry, outcome="200"))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + self.args.greet.encode())
        splice(conn, remote, failed=lambda e: self.journal(
            {"outcome": "tunnel-error", "target": target, "error": str(e)}))

    def socks5(self, conn):
        ver, n = recv_exact(conn, 2)
        methods = recv_exact(conn, n)
        want = 2 if self.want_auth() else 0
        if ver != 5 or want not in methods:
            conn.sendall(b"\x05\xff")
            self.journal({"outcome": "no method"})
            return
        conn.sendall(bytes([5, want]))
        user = None
        if want == 2:
            recv_exact(conn, 1)
            user = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
            pw = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
            if user != self.args.user or pw != self.args.password:
                conn.sendall(b"\x01\x01")
                self.journal({"user": user, "outcome": "auth refused"})
                return
            conn.sendall(b"\x01\x00")
        _, cmd, _, atyp = recv_exact(conn, 4)
        host, port = read_socks_target(conn, atyp)
        entry = {"target": f"{host}:{port}", "user": user}
        try:
            remote = socket.create_connection((host, port), timeout=10)
            remote.settimeout(None)
        except OSError as e:
            conn.sendall(socks_reply(0x05))
            self.journal(dict(entry, outcome="refused", error=str(e)))
            return
        conn.sendall(socks_reply(0x00))
        self.journal(dict(entry, outcome="connected"))
        splice(conn, remote)

    def echo(self, conn):
        self.journal({"outcome": "connected"})
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)

    def httpecho(self, conn):
        while True:
            try:
                head = read_head(conn)
            except ConnectionError:
                return
            length = 0
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
            body = recv_exact(conn, length) if length else b""
            self.journal({"request": head.split("\r\n")[0], "outcome": "200"})
            answer = b"echo:" + body
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                         + str(len(answer)).encode() + b"\r\n\r\n" + answer)

    def session(self, conn):
        try:
            conn.settimeout(30)
            if self.tls:
                # Strict, as TLS wants: an end without the close notice is an error.
                conn = self.tls.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
            getattr(self, self.args.mode)(conn)
        except Exception as e:  # one broken client ends only its own session
            self.journal({"outcome": "error", "error": str(e)})
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve(self):
        self.tls = None
        if self.args.tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(self.args.tls[0], self.args.tls[1])
        lst = socket.create_server(("127.0.0.1", 0))
        sys.stdout.write(f"{lst.getsockname()[1]}\n")
        sys.stdout.flush()
        while True:
            conn, _ = lst.accept()
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["http", "socks5", "echo", "httpecho"])
    p.add_argument("--user")
    p.add_argument("--pass", dest="password")
    p.add_argument("--journal")
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--greet", default="")
    p.add_argument("--tls", nargs=2)
    p.add_argument("--hold-first")
    Server(p.parse_args()).serve()


if __name__ == "__main__":
    main()
