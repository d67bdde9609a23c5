// Private state shared by the ring and its framers.
#pragma once

#include <stdint.h>

#include "diag_msg_ssid.h"

// The forms a frame can take.
enum class diagbuf_form : uint8_t {
    hdlc,          // escapes, CRC-16, closing flag
    nonhdlc,       // 0x7E, version 1, 16-bit length, payload, 0x7E
    length_only,   // 0x7E, 16-bit length, payload, 0x7E (HDLC encoding off)
};

// A frame in progress: its form (fixed when it starts), the CRC register and
// how far the closing bytes got (HDLC), or where the length goes once the
// packet ends (the other forms). The first bytes of an HDLC packet are kept
// to recognise the switch command's response.
struct diagbuf_encoder {
    diagbuf_form form;
    uint16_t crc;
    uint16_t fcs;
    uint8_t close_step;
    uint8_t *len_at;
    uint32_t length;
    uint8_t head[6];
};

diagbuf_encoder *diagbuf_encoder_for(int response);

// The form the HDLC encoder gives a frame that starts now.
diagbuf_form diagbuf_hdlc_encoder_form();
// The HDLC encoder closed a packet of length bytes whose first bytes are head
// (at most 6 of them).
void diagbuf_hdlc_packet_closed(const uint8_t *head, uint32_t length);

