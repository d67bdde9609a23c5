// The two frame encoders of the diagnostic stream. Both work piece by piece
// and stop when the output range is full, resuming in the same state.
#include "crc_run.h"
#include "diagbuf.h"
#include "diagbuf_internal.h"

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEsc = 0x7D;
constexpr uint8_t kEscXor = 0x20;
constexpr uint8_t kNonHdlcVersion = 1;

bool needs_escape(uint8_t b) { return b == kFlag || b == kEsc; }

// The forms with a length field: a head written in one go (flag, the
// version byte when there is one, room for the length), the payload as it
// is, the length filled in and the flag written when the packet ends.
void plain_encode(diagbuf_encoder &e, bool version, diagbuf_piece *piece, uint8_t **out,
                  uint8_t *out_end) {
    uint8_t *o = *out;
    if (piece->state == DIAGBUF_PIECE_START) {
        if (out_end - o < (version ? 4 : 3)) return;
        *o++ = kFlag;
        if (version) *o++ = kNonHdlcVersion;
        e.len_at = o;
        o[0] = 0;
        o[1] = 0;
        o += 2;
        e.length = 0;
        piece->state = DIAGBUF_PIECE_CONT;
    }
    if (piece->first <= piece->last) {
        uint32_t want = uint32_t(piece->last - piece->first + 1);
        uint32_t room = uint32_t(out_end - o);
        uint32_t n = want < room ? want : room;
        for (uint32_t i = 0; i < n; ++i) o[i] = piece->first[i];
        o += n;
        piece->first += n;
        e.length += n;
    }
    if (piece->first <= piece->last) {
        *out = o;
        return;
    }
    if (!piece->last_piece) {
        *out = o;
        piece->state = DIAGBUF_PIECE_DONE;
        return;
    }
    if (o == out_end) {
        *out = o;
        return;
    }
    // The length is known only now; its bytes wait in the item that holds
    // the frame's head, which is not sent before the frame closes.
    e.len_at[0] = uint8_t(e.length);
    e.len_at[1] = uint8_t(e.length >> 8);
    *o++ = kFlag;
    *out = o;
    piece->state = DIAGBUF_PIECE_DONE;
}

}  // namespace

extern "C" void diagbuf_hdlc_encode(diagbuf_piece *piece, uint8_t **out, uint8_t *out_end) {
    diagbuf_encoder &e = *diagbuf_encoder_for(piece->response);
    if (piece->state == DIAGBUF_PIECE_DONE) return;
    if (piece->state == DIAGBUF_PIECE_START) e.form = diagbuf_hdlc_encoder_form();
    if (e.form != diagbuf_form::hdlc) {
        plain_encode(e, e.form == diagbuf_form::nonhdlc, piece, out, out_end);
        return;
    }
    if (piece->state == DIAGBUF_PIECE_START) {
        e.crc = 0xFFFF;
        e.close_step = 0;
        e.length = 0;
        piece->state = DIAGBUF_PIECE_CONT;
    }
    uint8_t *o = *out;
    const uint8_t *p = piece->first;
    while (p <= piece->last) {
        uint8_t b = *p;
        if (needs_escape(b)) {
            if (out_end - o < 2) break;   // an escape pair is never split
            *o++ = kEsc;
            *o++ = uint8_t(b ^ kEscXor);
        } else {
            if (o == out_end) break;
            *o++ = b;
        }
        if (e.length < sizeof e.head) e.head[e.length] = b;
        ++e.length;
        ++p;
    }
    const uint16_t crc = crc16_reflected_run(e.crc, piece->first, size_t(p - piece->first));
    e.crc = crc;
    piece->first = p;
    if (p <= piece->last) {
        *out = o;
        return;
    }
    if (!piece->last_piece) {
        *out = o;
        piece->state = DIAGBUF_PIECE_DONE;
        return;
    }
    // Closing: the inverted register low byte first, escaped like data,
    // then the flag.
    if (e.close_step == 0) {
        e.fcs = uint16_t(~crc);
        e.close_step = 1;
    }
    while (e.close_step <= 3) {
        if (e.close_step <= 2) {
            uint8_t b = e.close_step == 1 ? uint8_t(e.fcs) : uint8_t(e.fcs >> 8);
            if (needs_escape(b)) {
                if (out_end - o < 2) break;
                *o++ = kEsc;
                *o++ = uint8_t(b ^ kEscXor);
            } else {
                if (o == out_end) break;
                *o++ = b;
            }
        } else {
            if (o == out_end) break;
            *o++ = kFlag;
        }
        ++e.close_step;
    }
    *out = o;
    if (e.close_step > 3) {
        piece->state = DIAGBUF_PIECE_DONE;
        diagbuf_hdlc_packet_closed(e.head, e.length);
    }
}

extern "C" void diagbuf_nonhdlc_encode(diagbuf_piece *piece, uint8_t **out, uint8_t *out_end) {
    diagbuf_encoder &e = *diagbuf_encoder_for(piece->response);
    if (piece->state == DIAGBUF_PIECE_DONE) return;
    plain_encode(e, true, piece, out, out_end);
}
