#!/usr/bin/python3
"""A stand-in for the device's local service on 127.0.0.1:1705 that reports
the server mode: GET /httpenv/999 answers a few "key: value" lines, one of
them "env: <name> <mode>"."""
import http.server
import sys

MODE = sys.argv[1] if len(sys.argv) > 1 else "3"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/httpenv/999":
            body = ("name: device\nenv: test %s\nbuild: 42\n" % MODE).encode()
            self.send_response(200)
        else:
            body = b""
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 1705), Handler)
print("LISTENING", flush=True)
server.serve_forever()
