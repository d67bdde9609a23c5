#!/usr/bin/env python3
"""Fills a user module's hash segment (2 in program-header flag bits 24-26)
with the SHA-256 of its loadable segment's bytes in the file."""
import hashlib
import struct
import sys


def main(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if data[:4] != b"\x7fELF" or data[4] != 1:
            sys.exit(f"{path}: not a 32-bit ELF file")
        phoff, = struct.unpack_from("<I", data, 28)
        phentsize, phnum = struct.unpack_from("<HH", data, 42)
        load = hashseg = None
        for i in range(phnum):
            p_type, p_offset, _, _, p_filesz, _, p_flags, _ = struct.unpack_from(
                "<8I", data, phoff + i * phentsize)
            if p_type == 1 and load is None:
                load = (p_offset, p_filesz)
            elif (p_flags >> 24) & 7 == 2 and hashseg is None:
                hashseg = (p_offset, p_filesz)
        if load is None or hashseg is None or hashseg[1] < 32:
            sys.exit(f"{path}: no loadable segment or no 32-byte hash segment")
        digest = hashlib.sha256(data[load[0]:load[0] + load[1]]).digest()
        f.seek(hashseg[0])
        f.write(digest)


if __name__ == "__main__":
    main(sys.argv[1])
