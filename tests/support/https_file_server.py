#!/usr/bin/python3
"""Serves the files of one folder over HTTPS on 127.0.0.1 for tests.

Usage: https_file_server.py FOLDER CERT KEY PORT_FILE
Writes the chosen port to PORT_FILE once it listens; ends on SIGTERM.
"""
import functools
import http.server
import os
import ssl
import sys


def main():
    folder, cert, key, port_file = sys.argv[1:5]
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
