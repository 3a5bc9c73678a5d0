#!/usr/bin/python3
"""Serves the files of one folder over HTTPS on 127.0.0.1 for tests.

Usage: https_file_server.py FOLDER CERT KEY PORT_FILE [REDIRECTS]
Writes the chosen port to PORT_FILE once it listens; ends on SIGTERM.
REDIRECTS, when given, names a JSON object of request path -> Location: a GET of such a path is
answered "302 Found" with that Location (read again for every request, so a test may change it
between downloads), as a model hub sends a file's download on to its content store.
"""
import functools
import http.server
import json
import sys

from tls_serve import serve_https


def main():
    folder, cert, key, port_file = sys.argv[1:5]
    redirects = sys.argv[5] if len(sys.argv) > 5 else None

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if redirects:
                with open(redirects, encoding="utf-8") as f:
                    location = json.load(f).get(self.path)
                if location is not None:
                    self.send_response(302)
                    self.send_header("Location", location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            super().do_GET()

    serve_https(functools.partial(Quiet, directory=folder), cert, key, port_file)


if __name__ == "__main__":
    main()
