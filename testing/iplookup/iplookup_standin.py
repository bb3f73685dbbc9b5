#!/usr/bin/env python3
"""Stand-ins of the three IP lookup services for the tests, each an HTTP/1.1 server on
loopback in one process: the ipdata service, the Olmero lookup service and the ipify
IPv6 echo. They describe the caller's own address from a script, since every caller on
loopback comes from 127.0.0.1, and record every request they receive.

Command line:
  iplookup_standin --script FILE --journal FILE

Once listening it prints one line "listening IPDATA_PORT OLMERO_PORT IPIFY_PORT" and
flushes. It runs until SIGTERM or SIGINT.

Script (JSON, read again for every request; replace it atomically with a rename):
  {
    "exit_ip": "203.0.113.7",      # the address the caller appears from
    "ipv6": "2001:db8::7",         # what the echo answers (absent: exit_ip)
    "api_key": "k",                # the one key ipdata accepts (absent: any non-empty)
    "records": {                   # what the services know of an address
      "203.0.113.7": {"country": "Germany", "country_code": "DE", "city": "Berlin",
                      "language": "de", "time_zone": "Europe/Berlin",
                      "lat": 52.52, "lon": 13.4}
    },
    "ipdata_omit": ["city"],       # members the ipdata answer leaves out
    "olmero_omit": [],             # members the Olmero answer leaves out
    "ipdata": RESPONSE,            # answer this instead of the service's own behaviour
    "olmero": RESPONSE,
    "ipify": RESPONSE
  }
  RESPONSE: {"status": 200, "body": "text" | "body_json": any | "body_repeat":
             {"text": "a", "count": 4194305}, "pad_to": N (spaces appended up to N bytes),
             "delay_ms": 250 (wait before answering)}

Service behaviour without an override:
  ipdata  GET / with the query "api-key": 401 {"message": ...} for a missing or wrong
          key, else 200 with the record of exit_ip in ipdata's form (ip, country_name,
          country_code, city, latitude, longitude, languages, time_zone).
  olmero  /api/query: GET describes exit_ip, POST {"ip": X} describes X; answers
          {"code": 200, "data": {ip, country, countryCode, city, timezone, location}}, or
          {"code": 404, "data": null} for an address without a record.
  ipify   GET /?format=json: {"ip": ipv6}.

Journal (JSON Lines, one object per request, written before the answer):
  {"service": "ipdata", "method": "GET", "path": "/", "query": "api-key=k",
   "headers": {"user-agent": ...} (names in lower case), "body": "text"}
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def ipdata_record(ip, rec, omit):
    out = {
        "ip": ip,
        "country_name": rec.get("country", ""),
        "country_code": rec.get("country_code", ""),
        "city": rec.get("city", ""),
        "latitude": rec.get("lat"),
        "longitude": rec.get("lon"),
        "languages": [{"name": "", "native": "", "code": rec["language"]}]
        if rec.get("language") else [],
        "time_zone": {"name": rec["time_zone"], "abbr": "", "offset": "", "is_dst": False}
        if rec.get("time_zone") else None,
    }
    names = {"country": "country_name", "lat": "latitude", "lon": "longitude",
             "language": "languages"}
    for member in omit:
        out.pop(names.get(member, member), None)
    return out


def olmero_record(ip, rec, omit):
    data = {
        "ip": ip,
        "country": rec.get("country", ""),
        "countryCode": rec.get("country_code", ""),
        "city": rec.get("city", ""),
        "timezone": rec.get("time_zone", ""),
        "location": {"latitude": rec.get("lat"), "longitude": rec.get("lon")}
        if "lat" in rec or "lon" in rec else None,
    }
    names = {"country_code": "countryCode", "time_zone": "timezone", "lat": "location",
             "lon": "location"}
    for member in omit:
        data.pop(names.get(member, member), None)
    return data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        service = self.server.service
        with LOCK:
            with open(self.server.args.journal, "a", encoding="utf-8") as f:
                f.write(json.dumps({
                    "service": service, "method": self.command, "path": url.path,
                    "query": url.query,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                }) + "\n")
        script = load(self.server.args.script)
        override = script.get(service)
        if override is not None:
            return self.answer(override)
        getattr(self, "serve_" + service)(script, url, body)

    def serve_ipdata(self, script, url, body):
        key = parse_qs(url.query).get("api-key", [""])[0]
        wanted = script.get("api_key")
        if not key or (wanted is not None and key != wanted):
            return self.answer({"status": 401, "body_json": {
                "message": "You have not provided a valid API Key."}})
        ip = script.get("exit_ip", "")
        rec = script.get("records", {}).get(ip, {})
        self.answer({"body_json": ipdata_record(ip, rec, script.get("ipdata_omit", []))})

    def serve_olmero(self, script, url, body):
        if url.path != "/api/query":
            return self.answer({"status": 404, "body": "not found"})
        ip = script.get("exit_ip", "")
        if self.command == "POST":
            ip = json.loads(body or b"{}").get("ip", "")
        rec = script.get("records", {}).get(ip)
        if rec is None:
            return self.answer({"body_json": {"code": 404, "data": None}})
        self.answer({"body_json": {"code": 200, "data": olmero_record(
            ip, rec, script.get("olmero_omit", []))}})

    def serve_ipify(self, script, url, body):
        self.answer({"body_json": {"ip": script.get("ipv6", script.get("exit_ip", ""))}})

    def answer(self, response):
        if response.get("delay_ms"):
            time.sleep(response["delay_ms"] / 1000)
        if "body_json" in response:
            data = json.dumps(response["body_json"]).encode()
        elif "body_repeat" in response:
            rep = response["body_repeat"]
            data = (rep["text"] * rep["count"]).encode()
        else:
            data = response.get("body", "").encode()
        data += b" " * max(0, response.get("pad_to", 0) - len(data))
        self.send_response(response.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that stops reading an oversized answer is what the cap tests want.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--journal", required=True)
    args = parser.parse_args()
    servers = []
    for service in ("ipdata", "olmero", "ipify"):
        server = Server(("127.0.0.1", 0), Handler)
        server.service = service
        server.args = args
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("listening " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    for s in servers:
        s.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
