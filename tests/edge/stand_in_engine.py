#!/usr/bin/python3
"""A stand-in for the local speech engine, for the receiver's forwarding tests.

    stand_in_engine.py PORT_FILE RECORD_FILE [PORT]

Listens on 127.0.0.1 on PORT, or on a port of the system's choosing, and writes that port to
PORT_FILE (through a sibling file and a rename, so a reader never sees half a number). A PORT
that is taken ends it at once, as it ends the real engine's server. Every request it
gets is appended to RECORD_FILE as one JSON line before it is answered: the method, the target
(path and query), the header fields in the order and spelling received, and the body's length
and SHA-256. What it answers depends on the path's last segment:

    accepted  202, application/json, with a Location header
    untyped   200 with no Content-Type at all
    status-N  the status line "HTTP/1.1 N X" with N exactly as the path spells it (600, 099,
              1000), text/plain, "engine says N"; for 204 and 304 no body and no length
    broken    a head announcing 1000 bytes, then 10 of them, then the connection is cut
    headless-body  a head announcing 1000 bytes, then the connection is cut before any of them
    anything else  200, application/json, {"path": ..., "bytes": ...}
"""

import hashlib
import http.server
import json
import os
import socket
import sys
import threading

record_lock = threading.Lock()


class Engine(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
        }
        with record_lock, open(sys.argv[2], "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def answer(self, status, content_type, body, extra=()):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        last = self.path.split("?")[0].rstrip("/").rsplit("/", 1)[-1]
        if last == "accepted":
            self.answer(202, "application/json", b'{"id":"job-1","status":"queued"}',
                        [("Location", "/v1/audio/transcriptions/job-1")])
        elif last == "untyped":
            self.answer(200, None, b"raw engine bytes")
        elif last.startswith("status-"):
            # Written by hand: send_response would print "099" as "99".
            code = last[len("status-"):]
            if code in ("204", "304"):
                # Statuses that carry no body, and (204) no length either.
                self.wfile.write(f"HTTP/1.1 {code} X\r\nContent-Type: text/plain\r\n\r\n".encode())
                return
            body = f"engine says {code}".encode()
            self.wfile.write(f"HTTP/1.1 {code} X\r\nContent-Type: text/plain\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        elif last in ("broken", "headless-body"):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            if last == "broken":
                self.wfile.write(b'{"text":"h')
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        else:
            reply = json.dumps({"path": self.path, "bytes": len(body)}).encode()
            self.answer(200, "application/json", reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Engine)
    server.daemon_threads = True
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w", encoding="ascii") as out:
        out.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
