# An HTTP(S) server for the tests whose answers the test scripts in a JSON file, read afresh
# for every request so that a test may change them between calls:
#   {"/path": {"status": 200, "headers": [["Name", "value"]], "body_file": "file",
#              "body": "text", "chunked": false}}
# "body_file" is relative to the routes file's folder; "chunked" sends the body in chunks of
# 4,096 bytes without a Content-Length. A path without a route answers 404.
# Each request is logged as one JSON line: method, path and the headers in order.
# Arguments: routes file, port file, request log, port (0: any), then optionally the
# certificate and key in PEM for HTTPS.
import http.server, json, os, socketserver, ssl, sys

routes_file, port_file, log_file, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cert = sys.argv[5] if len(sys.argv) > 5 else None
key = sys.argv[6] if len(sys.argv) > 6 else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(json.dumps({"method": "GET", "path": self.path, "headers": list(self.headers.items())}) + "\n")
        with open(routes_file) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "body_file" in route:
            with open(os.path.join(os.path.dirname(routes_file), route["body_file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 4096):
                piece = body[at:at + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", port), Handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
