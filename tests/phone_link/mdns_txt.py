#!/usr/bin/env python3
# Asks the mDNS responder on loopback for an instance's TXT record (a legacy unicast query, so the
# answer comes back to this socket) and prints its strings in wire order, one a line.
# Usage: mdns_txt.py "<instance>._bravik._tcp.local"
import socket
import struct
import sys


def encode(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def skip_name(data, at):
    while True:
        length = data[at]
        if length == 0:
            return at + 1
        if length & 0xC0 == 0xC0:
            return at + 2
        at += 1 + length


query = struct.pack(">HHHHHH", 0x1234, 0, 1, 0, 0, 0) + encode(sys.argv[1]) + struct.pack(">HH", 16, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
s.sendto(query, ("224.0.0.251", 5353))
data, _ = s.recvfrom(9000)
_, _, questions, answers, _, _ = struct.unpack(">HHHHHH", data[:12])
at = 12
for _ in range(questions):
    at = skip_name(data, at) + 4
for _ in range(answers):
    at = skip_name(data, at)
    rtype, _, _, rdlength = struct.unpack(">HHIH", data[at:at + 10])
    at += 10
    if rtype == 16:
        end = at + rdlength
        while at < end:
            print(data[at + 1:at + 1 + data[at]].decode())
            at += 1 + data[at]
        break
    at += rdlength
