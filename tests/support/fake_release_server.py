#!/usr/bin/python3
"""A release feed over HTTPS on 127.0.0.1 for the gateway installer's tests.

Usage: fake_release_server.py FOLDER CERT KEY PORT_FILE LOG_FILE

GET /files/NAME          the file FOLDER/NAME (404 when missing)
GET /hop/N/REST          302 to /hop/N-1/REST, and from /hop/1/REST to /REST
GET /to-http/REST        302 to http://127.0.0.1:PORT/REST
GET /to-other/REST       302 to https://localhost:PORT/REST
Every request is appended to LOG_FILE as "PATH<TAB>ACCEPT<TAB>USER-AGENT" before it is answered.
Writes the chosen port to PORT_FILE once it listens; ends on SIGTERM.
"""
import http.server
import os
import sys

from tls_serve import serve_https


def main():
    folder, cert, key, port_file, log_file = sys.argv[1:6]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body=b"", location=None):
            self.send_response(status)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            with open(log_file, "a") as log:
                log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("Accept", ""),
                                            self.headers.get("User-Agent", "")))
            port = self.server.server_address[1]
            parts = self.path.split("/", 3)
            if self.path.startswith("/files/"):
                path = os.path.join(folder, os.path.basename(self.path[len("/files/"):]))
                if not os.path.isfile(path):
                    return self.send(404, b"missing")
                with open(path, "rb") as f:
                    return self.send(200, f.read())
            if self.path.startswith("/hop/") and len(parts) == 4:
                hops, rest = int(parts[2]), parts[3]
                return self.send(302, location="/hop/%d/%s" % (hops - 1, rest) if hops > 1 else "/" + rest)
            if self.path.startswith("/to-http/"):
                return self.send(302, location="http://127.0.0.1:%d/%s" % (port, self.path[len("/to-http/"):]))
            if self.path.startswith("/to-other/"):
                return self.send(302, location="https://localhost:%d/%s" % (port, self.path[len("/to-other/"):]))
            self.send(404, b"unknown")

    serve_https(Handler, cert, key, port_file)


if __name__ == "__main__":
    main()
