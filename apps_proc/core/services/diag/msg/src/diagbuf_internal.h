// Private state shared by the ring and its framers.
#pragma once

#include <stdint.h>

// A frame in progress: the CRC register and how far the closing bytes got
// (HDLC), or where the length goes once the packet ends (non-HDLC).
struct diagbuf_encoder {
    uint16_t crc;
    uint16_t fcs;
    uint8_t close_step;
    uint8_t *len_at;
    uint32_t length;
};

diagbuf_encoder *diagbuf_encoder_for(int response);

// Reflected CRC-16 (polynomial 0x8408) over a byte run, register in/out
// without the final inversion.
uint16_t diagbuf_crc16_update(uint16_t reg, const uint8_t *data, uint32_t len);
