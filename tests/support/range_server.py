# A small HTTP file server for the tests, on 127.0.0.1 with a port of the system's choosing.
# Unlike python's own http.server it honours "Range: bytes=N-", and it misbehaves on request:
# each URL names the replies to give in turn, "/normal,broke5/a.bin" answering its first
# request normally and breaking every later one after five body bytes (the last named reply
# repeats). Replies: normal, full (200 with the whole file even to a range request), 404,
# 599, long<N> / short<N> (N bytes more or fewer than announced files hold), broke<N> (the
# connection cut after N body bytes), slow (ten bytes, then silence), burst<N>_<S> (N bytes at
# once every S seconds: fast in moments, too slow on average).
# Arguments: the folder served, the file to write the port to, the request log (path, tab,
# the Range header or "-").
import http.server, os, re, socketserver, sys, threading, time
root, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
counts = {}
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        _, modes, name = self.path.split("/")
        modes = modes.split(",")
        rng = self.headers.get("Range")
        with lock:
            n = counts.get(self.path, 0)
            counts[self.path] = n + 1
            with open(log_file, "a") as log:
                log.write(f"{self.path}\t{rng or '-'}\n")
        mode = modes[min(n, len(modes) - 1)]
        if mode == "404":
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        if mode == "599":
            self.send_response(599); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(os.path.join(root, name), "rb").read()
        start = 0
        m = re.fullmatch(r"bytes=(\d+)-", rng or "")
        if m and mode != "full":
            start = int(m.group(1))
        body = data[start:]
        if mode.startswith("long"):
            body += b"x" * int(mode[4:])
        if mode.startswith("short"):
            body = body[:len(body) - int(mode[5:])]
        declared = len(body)
        if mode.startswith("broke"):
            body = body[:int(mode[5:])]
            declared = max(declared, len(body) + 1)
        if start:
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        if mode == "slow":
            self.wfile.write(body[:10]); self.wfile.flush(); time.sleep(30); return
        if mode.startswith("burst"):
            size, pause = mode[5:].split("_")
            for at in range(0, len(body), int(size)):
                if at:
                    time.sleep(float(pause))
                self.wfile.write(body[at:at + int(size)]); self.wfile.flush()
            return
        self.wfile.write(body)
        self.wfile.flush()
        if mode.startswith("broke"):
            self.close_connection = True

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
