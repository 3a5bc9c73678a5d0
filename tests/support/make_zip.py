#!/usr/bin/python3
"""Writes a ZIP archive for tests with the standard library's zipfile.

Usage: make_zip.py OUT LAYOUT_JSON
LAYOUT_JSON: {"entries": [{"name": ..., "file": PATH or "text": TEXT, "method": "stored"|"deflated"|"bzip2"}],
            "comment": BYTES (optional, that many "c"), "patch": "encrypted"|"zip64" (optional)}
"patch" then sets, in every central-directory record, the encrypted flag or a ZIP64 compressed size.
"""
import json
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def main():
    out, layout = sys.argv[1], json.loads(sys.argv[2])
    with zipfile.ZipFile(out, "w") as z:
        for e in layout["entries"]:
            data = open(e["file"], "rb").read() if "file" in e else e.get("text", "").encode()
            z.writestr(zipfile.ZipInfo(e["name"]), data, compress_type=METHODS[e.get("method", "deflated")])
        if layout.get("comment"):
            z.comment = b"c" * layout["comment"]
    patch = layout.get("patch")
    if not patch:
        return
    data = bytearray(open(out, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    count, offset = struct.unpack_from("<H", data, end + 10)[0], struct.unpack_from("<I", data, end + 16)[0]
    for _ in range(count):
        flags = struct.unpack_from("<H", data, offset + 8)[0]
        if patch == "encrypted":
            struct.pack_into("<H", data, offset + 8, flags | 1)
        elif patch == "zip64":
            struct.pack_into("<I", data, offset + 20, 0xFFFFFFFF)
        name, extra, comment = struct.unpack_from("<HHH", data, offset + 28)
        offset += 46 + name + extra + comment
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main()
