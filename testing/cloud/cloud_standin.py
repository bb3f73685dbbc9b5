#!/usr/bin/env python3
"""Stand-in of the cloud API and of object storage for the tests: an HTTP/1.1
server on loopback that answers from a script and records every request it receives.

Command line:
  cloud_standin --script FILE --journal FILE [--host 127.0.0.1] [--port 0]
                [--tls-cert PEM --tls-key PEM]   # HTTPS (TLS 1.2 or later) instead of HTTP

Once listening it prints one line "listening HOST:PORT" on standard output and flushes.
It runs until SIGTERM or SIGINT.

Script (JSON, read again whenever the file is replaced, so a test may change it between requests;
replace it atomically with a rename):
  {
    "routes": [
      {
        "method": "GET",                 # exact method, or "*" for any
        "path": "/api/v1/auth/me",       # exact path without the query ...
        "path_prefix": "/objects/",      # ... or a prefix (one of the two)
        "handler": "scripted",           # optional; see HANDLERS below
        "responses": [ RESPONSE, ... ]   # the n-th matching request gets the n-th entry,
                                         # the last entry repeats
        "require": {...}                 # optional credentials check; see refused_credentials
      }
    ],
    "default": RESPONSE                  # when no route matches (else 404 "no route")
  }
  RESPONSE:
    "status": 200
    "headers": {"Name": "value", ...}    # sent as given, after the defaults
    "body": "text"                       # UTF-8 text ...
    "body_base64": "..."                 # ... or bytes ...
    "body_repeat": {"text": "a", "count": 2097152}   # ... or text repeated count times
    "body_json": {...}                   # ... or any JSON value, encoded compactly
    "declared_length": 123               # Content-Length to send instead of the true one
    "chunked": true                      # no Content-Length, chunked transfer encoding
    "delay_ms": 250                      # wait before answering (for deadline tests)
    "trickle_ms": 20                     # a slow body: 1 KiB pieces with this pause between
  Unless "headers" says otherwise a body is sent with "Content-Type: application/json".

Journal (JSON Lines, one object per request, written and flushed before the answer):
  {"seq": 1, "method": "GET", "target": "/a?b=c", "path": "/a", "query": "b=c",
   "version": "HTTP/1.1", "headers": [["Host", "127.0.0.1:5000"], ...],
   "body_base64": "...", "body": "text or null when not UTF-8", "route": 0}
  "route" is the index of the matching route, or null.

Plugin package host: a route with "handler": "plugin_packages" (usually with a
"path_prefix") serves package files the way pre-signed storage addresses do:
  "packages": {PATH: RESPONSE, ...}     # the answer for a package path (its bytes in
                                         # "body_base64", plus any RESPONSE keys)
  "signatures": ["s2", ...]              # accepted values of the address's "sig" query
                                         # parameter; absent: every address is accepted
  "denied_status": 403                   # the answer to an unaccepted signature (401 or
                                         # 403, as an expired pre-signed address gets)
  "redirects": {PATH: LOCATION, ...}     # answered 302 with that Location
Unknown paths get 404. The plugin snapshot route itself is an ordinary scripted route
("/api/v1/plugins/snapshot" or "/api/v1/local/plugins/snapshot") whose answers carry the
package addresses.

Extending: a route with "handler": NAME is answered by HANDLERS[NAME](request, route,
count), which returns a RESPONSE dict (the same keys as above). Add new handlers (object
storage, plugin packages) as functions in this file and register them in HANDLERS.
"""

import argparse
import base64
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Request:
    """What a handler sees of one request."""

    def __init__(self, method, target, path, query, headers, body):
        self.method = method
        self.target = target
        self.path = path
        self.query = query
        self.headers = headers  # list of (name, value)
        self.body = body  # bytes


def handle_scripted(request, route, count):
    responses = route.get("responses") or [{"status": 200}]
    return responses[min(count, len(responses) - 1)]


# ---- object storage -----------------------------------------------------------------
#
# A route with "handler": "object_storage" (usually a "path_prefix") serves objects at
# pre-signed addresses: the path names the object, the query carries the signature.
#   "objects": {"/storage/cache.zip": {"versions": [OBJECT, ...]}}
#       seeds; the n-th GET of an object sees the n-th version (the last repeats) until
#       a PUT stores a new one. OBJECT: "body" / "body_base64" / "body_repeat" as in
#       RESPONSE, "etag" (sent as given; default the quoted MD5 of the body), and
#       optionally "declared_length", "chunked", "no_etag", "trickle_ms".
#   "signature": "S"          every request must carry "sig=S" in its query, else 403
#                             AccessDenied; "expired_signatures": [...] answer 403
#                             ExpiredToken.
#   "faults": [{"method": "PUT", "path": "/storage/cookie.json", "count": 2,
#               "response": RESPONSE}]   the first count matching requests get RESPONSE
#                             (use storage_error() bodies for XML "Error" answers).
#   "put_status": 200         status of a successful PUT (201 and 204 work too).
#   "put_etag": true          false: a successful PUT sends no ETag.
#   "omit_304_etag": false    true: a 304 carries no ETag.
# GET with If-None-Match equal to the object's ETag (W/ and quotes ignored) answers 304
# with the ETag; a missing object answers 404 NoSuchKey. Every answer carries
# "x-cos-request-id".

import hashlib


def storage_error(status, code, message="", request_id="req-standin"):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
            '<RequestId>%s</RequestId></Error>' % (code, message, request_id))
    return {"status": status, "body": body, "headers": {"Content-Type": "application/xml",
                                                         "x-cos-request-id": request_id}}


def _norm_etag(value):
    v = (value or "").strip()
    if len(v) >= 2 and v[:2].lower() == "w/":
        v = v[2:].strip()
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        v = v[1:-1]
    return v.strip()


def handle_object_storage(request, route, count):
    state = STATE
    query = dict(p.split("=", 1) if "=" in p else (p, "") for p in request.query.split("&") if p)
    sig = query.get("sig", "")
    with state.lock:
        for fault in route.get("faults", []):
            if fault.get("method", "*") not in ("*", request.method):
                continue
            if fault.get("path", request.path) != request.path:
                continue
            key = ("fault", id(fault), json.dumps(fault, sort_keys=True))
            used = state.counts.get(key, 0)
            if used < int(fault.get("count", 1)):
                state.counts[key] = used + 1
                return fault["response"]
    if sig in route.get("expired_signatures", []):
        return storage_error(403, "ExpiredToken", "token expired")
    if "signature" in route and sig != route["signature"]:
        return storage_error(403, "AccessDenied", "signature refused")

    path = request.path
    if request.method == "PUT":
        etag = '"%s"' % hashlib.md5(request.body).hexdigest()
        with state.lock:
            state.objects[path] = {"data": request.body, "etag": etag}
        headers = {"x-cos-request-id": "req-put"}
        if route.get("put_etag", True):
            headers["ETag"] = etag
        return {"status": int(route.get("put_status", 200)), "body": "", "headers": headers}
    if request.method not in ("GET", "HEAD"):
        return storage_error(405, "MethodNotAllowed")

    with state.lock:
        obj = state.objects.get(path)
        if obj is None:
            seed = route.get("objects", {}).get(path)
            if seed is not None:
                n = state.counts.get(("get", path), 0)
                state.counts[("get", path)] = n + 1
                versions = seed.get("versions") or [seed]
                v = versions[min(n, len(versions) - 1)]
                if v.get("absent"):
                    obj = None
                else:
                    data = response_body(v)
                    obj = dict(v)
                    obj["data"] = data
                    obj.setdefault("etag", '"%s"' % hashlib.md5(data).hexdigest())
    if obj is None:
        return storage_error(404, "NoSuchKey", "no such key", "req-missing")
    etag = obj["etag"]
    inm = dict(request.headers).get("If-None-Match")
    if inm is not None and _norm_etag(inm) == _norm_etag(etag):
        headers = {"x-cos-request-id": "req-304"}
        if not route.get("omit_304_etag"):
            headers["ETag"] = etag
        return {"status": 304, "body": "", "headers": headers}
    headers = {"Content-Type": "application/octet-stream", "x-cos-request-id": "req-get"}
    if not obj.get("no_etag"):
        headers["ETag"] = etag
    resp = {"status": 200, "body_base64": base64.b64encode(obj["data"]).decode("ascii"), "headers": headers}
    for k in ("declared_length", "chunked", "trickle_ms"):
        if k in obj:
            resp[k] = obj[k]
    return resp


def handle_commit_upload(request, route, count):
    """Upload finish that commits and echoes the ETags of the request; "responses", when
    given, are served first (the n-th request the n-th entry) before it commits."""
    responses = route.get("responses") or []
    if count < len(responses):
        return responses[count]
    body = json.loads(request.body or b"{}")
    data = {"committed": True, "state": "committed", "cache_etag": body.get("cache_etag", ""),
            "cookie_etag": body.get("cookie_etag", "")}
    return {"status": 200, "body_json": {"code": 0, "data": data}}


def handle_plugin_packages(request, route, count):
    query = parse_qs(request.query, keep_blank_values=True)
    signatures = route.get("signatures")
    if signatures is not None and query.get("sig", [None])[0] not in signatures:
        return {"status": int(route.get("denied_status", 403)), "body": "AccessDenied",
                "headers": {"Content-Type": "text/plain"}}
    location = route.get("redirects", {}).get(request.path)
    if location is not None:
        return {"status": 302, "body": "moved", "headers": {"Location": location, "Content-Type": "text/plain"}}
    package = route.get("packages", {}).get(request.path)
    if package is None:
        return {"status": 404, "body": "NoSuchKey", "headers": {"Content-Type": "text/plain"}}
    answer = {"status": 200, "headers": {"Content-Type": "application/octet-stream"}}
    answer.update(package)
    return answer


# A route with "handler": "by_query" answers by the first value of one query parameter,
# as the cloud's detail routes answer per record:
#   "param": "uuid", "answers": {VALUE: RESPONSE, ...}, "otherwise": RESPONSE
def handle_by_query(request, route, count):
    values = parse_qs(request.query, keep_blank_values=True).get(route.get("param", ""), [])
    answers = route.get("answers", {})
    if values and values[0] in answers:
        return answers[values[0]]
    return route.get("otherwise", {"status": 404, "body": "no answer"})


# A route with "require": {"header": "X-API-Key", "values": ["key", ...], "refusal": RESPONSE}
# answers the refusal (by default 401 with the cloud's envelope) to a request whose header
# is missing or not one of the values, before its handler runs.
def refused_credentials(request, route):
    need = route.get("require")
    if not need:
        return None
    name = need.get("header", "").lower()
    given = next((v for k, v in request.headers if k.lower() == name), None)
    if given is not None and given in need.get("values", []):
        return None
    return need.get("refusal", {"status": 401, "body_json": {
        "code": 10002, "message": "invalid or missing " + need.get("header", "credentials"),
        "request_id": "req-standin-auth"}})


HANDLERS = {
    "scripted": handle_scripted,
    "by_query": handle_by_query,
    "object_storage": handle_object_storage,
    "commit_upload": handle_commit_upload,
    "plugin_packages": handle_plugin_packages,
}

STATE = None


class State:
    def __init__(self, script_path, journal_path):
        self.script_path = script_path
        self.journal_path = journal_path
        self.lock = threading.Lock()
        self.seq = 0
        self.counts = {}  # (method, path or prefix) -> requests served
        self.objects = {}  # object storage: path -> {"data", "etag"} stored by PUT

    def load_script(self):
        # Parsed again only when the file was replaced (large scripts stay cheap).
        try:
            st = os.stat(self.script_path)
        except FileNotFoundError:
            return {}
        stamp = (st.st_mtime_ns, st.st_ino, st.st_size)
        with self.lock:
            if getattr(self, "script_stamp", None) == stamp:
                return self.script
        with open(self.script_path, "rb") as f:
            script = json.loads(f.read() or b"{}")
        with self.lock:
            self.script_stamp, self.script = stamp, script
        return script

    def record(self, request, route_index):
        with self.lock:
            self.seq += 1
            try:
                text = request.body.decode("utf-8")
            except UnicodeDecodeError:
                text = None
            entry = {
                "seq": self.seq,
                "method": request.method,
                "target": request.target,
                "path": request.path,
                "query": request.query,
                "version": request.version,
                "headers": [[k, v] for k, v in request.headers],
                "body_base64": base64.b64encode(request.body).decode("ascii"),
                "body": text,
                "route": route_index,
            }
            with open(self.journal_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, separators=(",", ":")) + "\n")
                f.flush()

    def next_count(self, key):
        with self.lock:
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
            return n


def match_route(script, method, path):
    for index, route in enumerate(script.get("routes", [])):
        want = route.get("method", "*")
        if want != "*" and want != method:
            continue
        if "path" in route and route["path"] == path:
            return index, route
        if "path_prefix" in route and path.startswith(route["path_prefix"]):
            return index, route
    return None, None


def response_body(resp):
    if "body_base64" in resp:
        return base64.b64decode(resp["body_base64"])
    if "body_repeat" in resp:
        rep = resp["body_repeat"]
        return (rep.get("text", "a") * int(rep.get("count", 0))).encode("utf-8")
    if "body_json" in resp:
        return json.dumps(resp["body_json"], separators=(",", ":")).encode("utf-8")
    return resp.get("body", "").encode("utf-8")


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # quiet: the journal is the record
            pass

        def handle(self):
            # Clients that stop reading early (a declined or oversized body) drop the
            # connection; that is their right, not a fault of the stand-in.
            try:
                super().handle()
            except (ConnectionResetError, BrokenPipeError):
                self.close_connection = True

        def handle_any(self):
            if self.headers.get("Expect", "").lower() == "100-continue":
                self.send_response_only(100)
                self.end_headers()
            length = int(self.headers.get("Content-Length") or 0)
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = self.read_chunked()
            else:
                body = self.rfile.read(length) if length > 0 else b""
            split = urlsplit(self.path)
            path = split.path if not self.path.startswith("/") else self.path.split("?", 1)[0]
            query = split.query
            request = Request(self.command, self.path, path, query, list(self.headers.items()), body)
            request.version = self.request_version

            script = state.load_script()
            index, route = match_route(script, self.command, path)
            if route is None:
                resp = script.get("default", {"status": 404, "body": "no route",
                                              "headers": {"Content-Type": "text/plain"}})
            else:
                key = (route.get("method", "*"), route.get("path", route.get("path_prefix")))
                count = state.next_count(key)
                refusal = refused_credentials(request, route)
                if refusal is not None:
                    resp = refusal
                else:
                    handler = HANDLERS.get(route.get("handler", "scripted"), handle_scripted)
                    resp = handler(request, route, count)
            state.record(request, index)
            self.answer(resp)

        def read_chunked(self):
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()

        def answer(self, resp):
            delay = resp.get("delay_ms", 0)
            if delay:
                time.sleep(delay / 1000.0)
            body = response_body(resp)
            headers = resp.get("headers", {})
            self.send_response(int(resp.get("status", 200)))
            if not any(k.lower() == "content-type" for k in headers):
                self.send_header("Content-Type", "application/json")
            chunked = bool(resp.get("chunked"))
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif not any(k.lower() == "content-length" for k in headers):
                self.send_header("Content-Length", str(resp.get("declared_length", len(body))))
            for k, v in headers.items():
                self.send_header(k, v)
            if "declared_length" in resp and resp["declared_length"] != len(body):
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            try:
                if self.command == "HEAD":
                    return
                trickle = resp.get("trickle_ms", 0)
                if trickle and not chunked:
                    # A slow body: pieces with pauses, for deadline and cancel tests.
                    for i in range(0, len(body), 1024):
                        self.wfile.write(body[i:i + 1024])
                        self.wfile.flush()
                        time.sleep(trickle / 1000.0)
                elif chunked:
                    step = 65536
                    for i in range(0, len(body), step):
                        part = body[i:i + step]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(body)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    global STATE
    state = State(args.script, args.journal)
    STATE = state
    server = ThreadingHTTPServer((args.host, args.port), make_handler(state))
    server.daemon_threads = True
    if args.tls_cert:
        import ssl
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    host, port = server.server_address[:2]
    sys.stdout.write("listening %s:%d\n" % (host, port))
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    os._exit(0)


if __name__ == "__main__":
    main()
