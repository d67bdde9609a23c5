#!/usr/bin/env python3
"""A terrestrial-positioning server for tests, with a codec of its own.

    wpn_server.py decode-request HEX...       each request as one JSON line
    wpn_server.py encode-response JSON...     each answer's bytes in hex, a line each
    wpn_server.py serve --port P --cert C --key K --responses FILE [--log FILE] [--ready FILE]

The server answers POSTs of "/uds/v4?wpnclientv4" over TLS. Each request is
decoded and printed (and appended to the log) as one JSON line; the answer
is the n-th entry of the JSON list in the responses file (read at each
request, the last entry repeating):
    {"http": 200, "body": {...}}      a body built by encode-response
    {"http": 503, "retry_after": 30}  {"http": 400}  {"http": 200}  (empty)
The codec is written from the wire layout alone: fields most significant
bit first, bytes in order.
"""
import json
import math
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer


class BitReader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0  # in bits

    def bits(self, n):
        if self.pos + n > len(self.data) * 8:
            raise ValueError("truncated at bit %d reading %d" % (self.pos, n))
        value = 0
        for _ in range(n):
            byte = self.data[self.pos // 8]
            value = (value << 1) | ((byte >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return value

    def align(self):
        self.pos = (self.pos + 7) // 8 * 8


class BitWriter:
    def __init__(self):
        self.value = 0
        self.nbits = 0

    def put(self, value, n):
        if value < 0 or value >= (1 << n):
            raise ValueError("%d does not fit %d bits" % (value, n))
        self.value = (self.value << n) | value
        self.nbits += n

    def align(self):
        if self.nbits % 8:
            self.put(0, 8 - self.nbits % 8)

    def data(self):
        self.align()
        return self.value.to_bytes(self.nbits // 8, "big")


def signed24(v):
    return v - (1 << 24) if v & 0x800000 else v


def lat_raw(degrees):
    return math.trunc(degrees * (1 << 24) / 180) & 0xFFFFFF


def lon_raw(degrees):
    return math.trunc(degrees * (1 << 24) / 360) & 0xFFFFFF


# ---- Request ----------------------------------------------------------------

def read_area(r):
    return {"air": r.bits(8), "id1": r.bits(16), "id2": r.bits(16), "id3": r.bits(16)}


def read_block(r):
    r.align()
    b = {"info": r.bits(8)}
    b["lat_raw"] = r.bits(24)
    b["lat"] = signed24(b["lat_raw"]) * 180 / (1 << 24)
    b["lon_raw"] = r.bits(24)
    b["lon"] = signed24(b["lon_raw"]) * 360 / (1 << 24)
    b["hor_unc_code"] = r.bits(8)
    if b["info"] & 1:
        b["alt_raw"] = r.bits(16)
    if b["info"] & 2:
        b["alt_unc_code"] = r.bits(8)
    if b["info"] & 4:
        b["time_kind"] = r.bits(8)
        b["week"] = r.bits(16)
        b["sec"] = r.bits(24)
        r.align()
    if b["info"] & 8:
        b["extra"] = [r.bits(8) for _ in range(6)]
    r.align()
    b["offset_raw"] = r.bits(16)
    b["kind"] = r.bits(8)
    b["value"] = r.bits(32)
    r.align()
    return b


def read_groups(r, with_blocks):
    groups = []
    for _ in range(r.bits(8)):
        g = read_area(r)
        cells = []
        for _ in range(r.bits(8)):
            c = {"id4": r.bits(32)}
            if with_blocks:
                c["block"] = read_block(r)
            cells.append(c)
        g["cells"] = cells
        r.align()
        groups.append(g)
    return groups


def decode_request(data):
    r = BitReader(data)
    out = {"bytes": len(data), "message_length": r.bits(16)}
    r.align()
    out["kind"] = r.bits(8)
    start = r.pos // 8
    info = {"tag": r.bits(8), "length": r.bits(16), "pcid": r.bits(64)}
    n = r.bits(8)
    text = bytes(r.bits(8) for _ in range(n))
    info["sw_version_length"] = n
    info["sw_version"] = text[:-1].decode("latin-1") if n else ""
    info["sw_version_terminated"] = n > 0 and text[-1] == 0
    info["major"] = r.bits(8)
    info["minor"] = r.bits(8)
    r.align()
    info["element_bytes"] = r.pos // 8 - start
    info["length_ok"] = info["length"] == info["element_bytes"]
    out["client_info"] = info
    start = r.pos // 8
    req = {"tag": r.bits(8), "length": r.bits(16), "fields": r.bits(8), "data_mask": r.bits(8)}
    if req["data_mask"] & 2:
        req["requested_data_types"] = r.bits(8)
    if req["data_mask"] & 4:
        req["region_version"] = r.bits(8)
    if req["data_mask"] & 8:
        req["max_records"] = r.bits(8)
    r.align()
    if req["fields"] & 2:
        g = read_area(r)
        g["cells"] = [{"id4": r.bits(32)}]
        r.align()
        req["serving"] = [g]
    if req["fields"] & 8:
        req["serving"] = read_groups(r, False)
    if req["fields"] & 4:
        g = read_area(r)
        c = {"id4": r.bits(32)}
        r.align()
        c["block"] = read_block(r)
        g["cells"] = [c]
        req["observed"] = [g]
    if req["fields"] & 16:
        req["observed"] = read_groups(r, True)
    r.align()
    req["element_bytes"] = r.pos // 8 - start
    req["length_ok"] = req["length"] == req["element_bytes"]
    out["request"] = req
    out["decoded_bytes"] = r.pos // 8
    out["message_length_ok"] = out["message_length"] == len(data) == out["decoded_bytes"]
    return out


# ---- Response ---------------------------------------------------------------

def put_position(w, p, alt_bits):
    mask = (1 if "alt" in p else 0) | (2 if "alt_unc" in p else 0)
    mask |= 4 if "group" in p else 0
    mask |= 8 if "extra" in p else 0
    w.put(mask, 8)
    w.put(p.get("lat_raw", lat_raw(p.get("lat", 0))), 24)
    w.put(p.get("lon_raw", lon_raw(p.get("lon", 0))), 24)
    w.put(p.get("hor_unc_code", 0), 8)
    if "alt" in p:
        w.put(p["alt"], alt_bits)
    if "alt_unc" in p:
        w.put(p["alt_unc"], 8)
    if "group" in p:
        w.put(7, 8)
        w.put(0, 16 + 24)
        w.put(0, 32)
        w.put(0, 32)
    if "extra" in p:
        for b in p["extra"]:
            w.put(b, 8)


# A cell of an answer: its mask, ID4, position (the altitude alt_bits
# wide) and the WWAN byte, as the description has them.
def put_cell(w, c, alt_bits):
    mask = (1 if "id4" in c else 0) | (2 if "position" in c else 0) | (4 if c.get("wwan") else 0)
    w.put(mask, 8)
    if "id4" in c:
        w.put(c["id4"], 32)
    if "position" in c:
        put_position(w, c["position"], alt_bits)
    if c.get("wwan"):
        w.put(0, 8)
    w.align()


def encode_response(desc):
    w = BitWriter()
    tag = desc.get("tag", 129)
    body = BitWriter()
    if tag == 130:
        text = desc.get("text", "").encode()
        body.put(desc.get("mask", 0), 8)
        body.put(desc["cause"], 8)
        body.put(len(text), 8)
        for b in text:
            body.put(b, 8)
    elif tag == 129:
        fields = 0
        for bit, key in ((1, "controls"), (2, "cell_lists"), (4, "other_list"), (8, "regions"), (16, "serving_position")):
            if key in desc:
                fields |= bit
        body.put(fields, 8)
        if "controls" in desc:
            c = desc["controls"]
            body.put(c.get("client_controls", 0), 8)
            body.put(c.get("max_upload", 0), 4)
            body.put(c.get("pos_delta", 0), 8)
            body.put(c.get("max_download", 0), 4)
            body.put(c.get("min_time_min", 0), 8)
            body.put(c.get("per_day", 0), 8)
        if "serving_position" in desc:
            put_cell(body, desc["serving_position"], 8)
        if "cell_lists" in desc:
            body.put(len(desc["cell_lists"]), 8)
            for lst in desc["cell_lists"]:
                for key, n in (("air", 8), ("id1", 16), ("id2", 16), ("id3", 16)):
                    body.put(lst.get(key, 0), n)
                body.put(len(lst["cells"]), 8)
                for c in lst["cells"]:
                    put_cell(body, c, 16)
        if "other_list" in desc:
            body.put(len(desc["other_list"]), 8)
            for e in desc["other_list"]:
                wmask = (1 if "extra16" in e else 0) | (2 if "position" in e else 0) | (4 if "extra8" in e else 0)
                body.put(wmask, 4)
                body.put(0, 8 + 16 + 16)
                if "extra16" in e:
                    body.put(e["extra16"], 16)
                if "position" in e:
                    put_position(body, e["position"], 16)
                if "extra8" in e:
                    body.put(e["extra8"], 8)
                body.align()
        if "regions" in desc:
            rg = desc["regions"]
            body.put(rg.get("version", 0), 8)
            body.put(len(rg["list"]), 8)
            for reg in rg["list"]:
                body.put(1 if "mnc" in reg else 0, 8)
                body.put(reg["mcc"], 12)
                if "mnc" in reg:
                    body.put(reg["mnc"], 12)
                body.align()
    payload = body.data()
    w.put(0, 16)  # message length, set below
    w.put(tag, 8)
    w.put(len(payload) + 3, 16)
    out = bytearray(w.data() + payload)
    total = len(out)
    out[0:2] = total.to_bytes(2, "big")
    if "truncate" in desc:
        out = out[:desc["truncate"]]
    return bytes(out)


# ---- Server -----------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        srv = self.server
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        line = {"path": self.path, "content_type": self.headers.get("Content-Type"),
                "user_agent": self.headers.get("User-Agent"), "body_hex": data.hex()}
        try:
            line["request"] = decode_request(data)
        except ValueError as e:
            line["error"] = str(e)
        with srv.lock:
            n = srv.count
            srv.count += 1
            text = json.dumps(line, sort_keys=True)
            print(text, flush=True)
            if srv.log:
                with open(srv.log, "a") as f:
                    f.write(text + "\n")
        with open(srv.responses) as f:
            script = json.load(f)
        answer = script[min(n, len(script) - 1)] if script else {"http": 200}
        body = b""
        if "body" in answer:
            body = encode_response(answer["body"])
        elif "body_hex" in answer:
            body = bytes.fromhex(answer["body_hex"])
        if self.path != "/uds/v4?wpnclientv4":
            answer, body = {"http": 404}, b""
        self.send_response(answer.get("http", 200))
        if "retry_after" in answer:
            self.send_header("Retry-After", str(answer["retry_after"]))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(argv):
    opts = dict(zip(argv[::2], argv[1::2]))
    srv = HTTPServer(("127.0.0.1", int(opts["--port"])), Handler)
    srv.lock = threading.Lock()
    srv.count = 0
    srv.responses = opts["--responses"]
    srv.log = opts.get("--log")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts["--cert"], opts["--key"])
    # The client offers only RSA key exchange with AES-128-CBC and SHA-1.
    ctx.set_ciphers("DEFAULT:AES128-SHA:@SECLEVEL=1")
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("listening", flush=True)
    if "--ready" in opts:
        open(opts["--ready"], "w").close()
    srv.serve_forever()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = sys.argv[1]
    if cmd == "decode-request":
        for arg in sys.argv[2:]:
            try:
                print(json.dumps(decode_request(bytes.fromhex(arg)), sort_keys=True))
            except ValueError as e:
                print(json.dumps({"error": str(e)}))
    elif cmd == "encode-response":
        for arg in sys.argv[2:]:
            print(encode_response(json.loads(arg)).hex())
    elif cmd == "serve":
        serve(sys.argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
