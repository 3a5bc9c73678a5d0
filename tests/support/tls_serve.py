"""Runs a test's HTTP handler over HTTPS on 127.0.0.1 (a free port) until SIGTERM.

The chosen port is written to PORT_FILE once the server listens (through a rename, so a reader never
sees half of it).
"""
import http.server
import os
import ssl


def serve_https(handler, cert, key, port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()
