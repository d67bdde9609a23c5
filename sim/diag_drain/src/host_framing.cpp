/*
 * Steps through the stream by each frame's length field, passes the payload as one complete piece
 * to the HDLC encoder and collects the result.
 */
#include "host_framing.h"

#include "diagbuf.h"

namespace diag_drain_internal {

size_t frame_for_host(const std::vector<uint8_t> &s, size_t from, std::vector<uint8_t> *out) {
    size_t i = from;
    std::vector<uint8_t> frame;
    while (s.size() - i >= 5) {
        const size_t len = size_t(s[i + 2]) | size_t(s[i + 3]) << 8;
        if (s[i] != 0x7E || s[i + 1] != 1 || len == 0 || s.size() - i < len + 5) break;
        diagbuf_piece p = {&s[i + 4], &s[i + 4 + len - 1], DIAGBUF_PIECE_START, 1, 1, 1};
        // HDLC escaping can double a byte, so a 3-byte payload gets 2 * 3 + 8 = 14 bytes.
        frame.resize(2 * len + 8);
        uint8_t *o = frame.data();
        diagbuf_hdlc_encode(&p, &o, frame.data() + frame.size());
        out->insert(out->end(), frame.data(), o);
        i += len + 5;
    }
    return i;
}

}  // namespace diag_drain_internal
