#!/usr/bin/env python3
"""An HTTP handler that records uploads: each POST body goes into
FOLDER/upload.<n> and its Content-Type into FOLDER/upload.<n>.type, and is
answered 200 "ok". Makes "<this script>.ready.<port>" once it listens, so the
tests copy it into their own folder and start the copy.

    upload_recorder.py PORT FOLDER
"""
import http.server
import os
import sys

port = int(sys.argv[1])
folder = sys.argv[2]
count = [0]


class Recorder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n)
        with open(os.path.join(folder, 'upload.%d' % count[0]), 'wb') as f:
            f.write(body)
        with open(os.path.join(folder, 'upload.%d.type' % count[0]), 'w') as f:
            f.write(self.headers.get('Content-Type', ''))
        count[0] += 1
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', port), Recorder)
open(__file__ + '.ready.%d' % port, 'w').close()
server.serve_forever()
