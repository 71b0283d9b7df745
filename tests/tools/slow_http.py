"""A loopback HTTP server for download tests.

GET /fast/NAME  serves the file NAME of the directory given as argv[1].
GET /moved      a redirect (301) to /fast/blob.bin.
HEAD            the status and headers GET would give, without the body.
GET /slow       announces 10 MB and then trickles 1 kB every 50 ms, so a
                client can be interrupted mid-transfer.
Prints "port N" once it listens (port chosen by the kernel).
"""
import http.server
import os
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        if self.path == "/moved":
            self.send_response(301)
            self.send_header("Location", "/fast/blob.bin")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/fast/"):
            path = os.path.join(sys.argv[1], os.path.basename(self.path))
            try:
                with open(path, "rb") as f:
                    body = f.read()
            except OSError:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
        elif self.path == "/slow" and not head:
            self.send_response(200)
            self.send_header("Content-Length", str(10 * 1000 * 1000))
            self.end_headers()
            try:
                for _ in range(10000):
                    self.wfile.write(b"x" * 1000)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        else:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port", server.server_address[1], flush=True)
server.serve_forever()
