#!/usr/bin/python3
"""Serves the files of one folder over HTTPS on 127.0.0.1 for tests.

Usage: https_file_server.py FOLDER CERT KEY PORT_FILE
Writes the chosen port to PORT_FILE once it listens; ends on SIGTERM.
"""
import functools
import http.server
import sys

from tls_serve import serve_https


def main():
    folder, cert, key, port_file = sys.argv[1:5]
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    serve_https(functools.partial(Quiet, directory=folder), cert, key, port_file)


if __name__ == "__main__":
    main()
