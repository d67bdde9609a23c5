#!/usr/bin/env python3
"""Seeds of fuzz_glink_rx (fuzz/shared_memory/fuzz_glink_rx.cpp, whose
comment says how it reads its input): a well-behaved modem's traffic and the
refusals next to it.

    python3 fuzz/corpus/glink_rx_seeds.py    # rewrites fuzz_glink_rx/
"""
import struct

from shared_memory_seeds import write


def raw(data):
    assert len(data) % 8 == 0 and len(data) // 8 < 64
    return struct.pack('<BB', 0, len(data) // 8) + data


def data(k, kind, size, left, payload=None):
    payload = bytes((i * 7) & 0xFF for i in range(size)) if payload is None else payload
    return struct.pack('<BBBHH', 1, k, kind, size, left) + payload


def index(v):
    return struct.pack('<BI', 2, v)


def word(cmd, ch, param):
    return struct.pack('<BHHI', 3, cmd, ch, param)


def packet(n):
    return struct.pack('<BH', 4, n)


SEEDS = {
    'nothing': b'',
    'packet_into_intent': data(0, 0, 40, 0),
    'fragments': data(1, 0, 100, 50) + data(1, 1, 50, 0),
    'tracer_packet': data(0, 2, 16, 0),
    'larger_than_intent': data(0, 0, 100, 0),
    'unknown_intent': data(5, 0, 24, 0),
    'fragment_past_the_bytes': data(0, 0, 60, 0, b'x' * 8),
    'name_too_long': word(2, 7, 33),
    'open_and_close': raw(struct.pack('<HHI', 2, 9, 5) + b'abcd\0\0\0\0') + word(3, 9, 0),
    'intents_past_the_bytes': word(5, 1, 1000),
    'versions': word(0, 1, 3) + word(1, 2, 1) + word(0, 7, 0),
    'misaligned_write_index': index(5),
    'write_index_past_the_fifo': index(0x10000),
    'modem_packets': packet(3000) + packet(10) + packet(4096),
    'close_then_acks': struct.pack('<B', 5) + word(11, 1, 0) + word(4, 1, 0),
    'signals_and_read_notify': word(15, 1, 0xFFFFFFFF) + word(13, 0, 0),
    'intent_request': word(7, 1, 2048) + word(8, 1, 1),
}


def main():
    write('fuzz_glink_rx', SEEDS)


if __name__ == '__main__':
    main()
