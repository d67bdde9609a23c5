#!/usr/bin/env python3
"""Certificate server for "cert get": one request per connection.

Request: b"CRT0", the name's length (4 bytes, big-endian), the name.
Reply:   b"CRT" and a fourth byte, the data length (4 bytes, big-endian),
         the data, over as many TCP segments as the flags ask for.

    cert_server.py PORT DIR [--magic XYZ] [--short] [--announce N]
                   [--chunks N,N,...] [--silent] [--extra N] [--hold]

DIR holds the files served by name. --magic sends another three-byte
magic; --short sends only the first five header bytes and closes;
--announce N announces N bytes whatever the file's size (and sends the
file); --chunks sends the header with the first chunk's data, then the
rest in the sizes given (the last size repeated); --extra N appends N
bytes past the file in the first chunk; --silent never answers; --hold
keeps the connection open after the reply until the client closes it
(without it, 30 s at most). It makes
"<this script>.ready.<port>" once it listens.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time


def read_exact(c, n):
    data = b''
    while len(data) < n:
        k = c.recv(n - len(data))
        if not k:
            return None
        data += k
    return data


def serve(c, args):
    try:
        head = read_exact(c, 8)
        if head is None or head[:4] != b'CRT0':
            return
        (n,) = struct.unpack('>I', head[4:8])
        if n > 4096:
            return
        name = read_exact(c, n)
        if name is None:
            return
        if args.silent:
            while c.recv(4096):
                pass
            return
        path = os.path.join(args.dir, os.path.basename(name.decode('utf-8', 'replace')))
        data = open(path, 'rb').read() if os.path.isfile(path) else b''
        announced = args.announce if args.announce is not None else len(data)
        header = args.magic.encode()[:3] + b'0' + struct.pack('>I', announced & 0xFFFFFFFF)
        if args.short:
            c.sendall(header[:5])
            return
        body = data + b'\xA5' * args.extra
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not args.chunks:
            c.sendall(header + body)
        else:
            sizes = [int(k) for k in args.chunks.split(',')]
            rest = sizes[1:] or sizes[:1]
            c.sendall(header + body[:sizes[0]])
            at, k = sizes[0], 0
            while at < len(body):
                size = rest[min(k, len(rest) - 1)]
                k += 1
                time.sleep(0.2)   # each piece in a segment of its own
                c.sendall(body[at:at + size])
                at += size
        # the client closes once it has what it expects
        c.settimeout(None if args.hold else 30)
        while c.recv(4096):
            pass
    except (OSError, socket.timeout):
        pass
    finally:
        c.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('port', type=int)
    p.add_argument('dir')
    p.add_argument('--magic', default='CRT')
    p.add_argument('--short', action='store_true')
    p.add_argument('--announce', type=int)
    p.add_argument('--chunks')
    p.add_argument('--extra', type=int, default=0)
    p.add_argument('--silent', action='store_true')
    p.add_argument('--hold', action='store_true')
    args = p.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', args.port))
    s.listen(4)
    open(sys.argv[0] + '.ready.' + str(args.port), 'w').close()
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, args), daemon=True).start()


if __name__ == '__main__':
    main()
