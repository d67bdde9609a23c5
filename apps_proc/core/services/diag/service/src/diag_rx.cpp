// The host's requests: HDLC frames (escapes, CRC-16 over the frame) or,
// after the switch, non-HDLC frames {0x7E, 1, 16-bit length, payload,
// 0x7E}; one request is dispatched per wake-up.
#include "crc.h"
#include "diag_internal.h"

namespace diag_internal {
namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEsc = 0x7D;
constexpr uint8_t kEscXor = 0x20;
constexpr uint8_t kNonHdlcVersion = 1;
constexpr uint16_t kGoodCrc = 0x0F47;   // over a frame and its own CRC
constexpr uint32_t kRevertMs = 500;
constexpr uint32_t kRevertBytes = 500;
constexpr uint8_t kCmdEventReport = 96;

// A flood of garbage would log a line per dropped frame: the 1st, 2nd,
// 4th, 8th ... since the last request are logged, each with the count.
bool drop_logged(Decoder &d) {
    const uint32_t n = ++d.drops;
    return (n & (n - 1)) == 0;
}

Decoded decode_hdlc(Decoder &d, Input &in, uint32_t *length) {
    while (in.at < in.count) {
        uint8_t b = in.data[in.at++];
        if (d.escape) {
            d.escape = false;
            if (b == kFlag) {   // an escape before a flag breaks the frame
                d.used = 0;
                d.overlong = false;
                if (drop_logged(d))
                    MSG_LOG(MSG_LVL_HIGH, "received frame aborted by its escape (%u dropped since the last request)",
                            d.drops);
                return Decoded::kDropped;
            }
            b ^= kEscXor;
        } else if (b == kEsc) {
            d.escape = true;
            continue;
        } else if (b == kFlag) {
            if (d.overlong) {
                // The end of a frame longer than any request: dropped whole,
                // so nothing inside it can pass for a request of its own.
                d.overlong = false;
                d.used = 0;
                if (drop_logged(d))
                    MSG_LOG(MSG_LVL_HIGH, "received frame over %u bytes dropped (%u since the last request)",
                            uint32_t(sizeof d.out), d.drops);
                return Decoded::kDropped;
            }
            if (d.used == 0) continue;   // flags between frames
            const uint32_t n = d.used;
            d.used = 0;
            if (n < 3 || crc16_reflected_step(0, d.out, n) != kGoodCrc) {
                if (drop_logged(d))
                    MSG_LOG(MSG_LVL_HIGH, "received frame of %u bytes dropped: bad CRC (%u since the last request)", n,
                            d.drops);
                return Decoded::kDropped;
            }
            *length = n - 2;
            return Decoded::kRequest;
        }
        if (d.overlong) continue;
        if (d.used == sizeof d.out) {
            d.overlong = true;
            continue;
        }
        d.out[d.used++] = b;
    }
    return Decoded::kNone;
}

// An invalid byte of the non-HDLC form: the first starts the revert timer,
// and many of them end the form at once.
void nonhdlc_invalid(Decoder &d, uint32_t bytes) {
    if (d.bad_bytes == 0 && !osal_timer_is_active(&g.nonhdlc_timer))
        osal_set_timer(&g.nonhdlc_timer, kRevertMs);
    d.good_in_row = 0;
    d.bad_bytes += bytes;
    if (d.bad_bytes > kRevertBytes) nonhdlc_revert();
}

Decoded decode_nonhdlc(Decoder &d, Input &in, uint32_t *length) {
    while (in.at < in.count) {
        const uint8_t b = in.data[in.at++];
        switch (d.stage) {
        case 0:
            if (b != kFlag) nonhdlc_invalid(d, 1);
            else d.stage = 1;
            break;
        case 1:
            if (b == kFlag) break;   // repeated flags
            if (b != kNonHdlcVersion) {
                d.stage = 0;
                nonhdlc_invalid(d, 1);
            } else {
                d.stage = 2;
            }
            break;
        case 2:
            d.want = b;
            d.stage = 3;
            break;
        case 3:
            d.want |= uint32_t(b) << 8;
            d.used = 0;
            if (d.want == 0 || d.want > sizeof d.out) {
                d.stage = 0;
                nonhdlc_invalid(d, 4);
                return Decoded::kDropped;
            }
            d.stage = 4;
            break;
        case 4: {
            // The payload, possibly over several buffers.
            --in.at;
            uint32_t n = in.count - in.at;
            if (n > d.want - d.used) n = d.want - d.used;
            for (uint32_t i = 0; i < n; ++i) d.out[d.used + i] = in.data[in.at + i];
            d.used += n;
            in.at += n;
            if (d.used == d.want) d.stage = 5;
            break;
        }
        default:
            d.stage = 0;
            if (b != kFlag) {
                d.used = 0;
                nonhdlc_invalid(d, d.want + 5);
                if (drop_logged(d))
                    MSG_LOG(MSG_LVL_HIGH, "non-HDLC frame of %u bytes dropped: no closing flag (%u since the last request)",
                            d.want, d.drops);
                return Decoded::kDropped;
            }
            *length = d.used;
            d.used = 0;
            if (++d.good_in_row >= 2) {
                osal_reset_timer(&g.nonhdlc_timer);
                d.bad_bytes = 0;
            }
            return Decoded::kRequest;
        }
    }
    return Decoded::kNone;
}

}  // namespace

void decoder_reset(Decoder &d) {
    d.used = 0;
    d.escape = false;
    d.overlong = false;
    d.stage = 0;
    d.want = 0;
    d.bad_bytes = 0;
    d.good_in_row = 0;
    d.drops = 0;
}

Decoded decode(Decoder &d, Input &in, uint32_t *length) {
    return diagbuf_nonhdlc_mode() ? decode_nonhdlc(d, in, length) : decode_hdlc(d, in, length);
}

void nonhdlc_revert() {
    if (!diagbuf_nonhdlc_mode()) return;
    diagbuf_leave_nonhdlc_mode();
    decoder_reset(g.rx);
    MSG_LOG(MSG_LVL_HIGH, "no valid non-HDLC frames: back to HDLC framing");
}

void rx_work() {
    if (g.drain_pending.load()) osal_set_sigs(&g.tcb, DIAG_DRAIN_SIG);
    diag_activity_vote(DIAG_VOTE_WORK, 0);
    uint32_t length = 0;
    bool found = false;
    while (!found && g.port != nullptr && g.port->rx_get != nullptr) {
        if (g.host_in.data == nullptr) {
            uint32_t count = 0;
            const uint8_t *data = g.port->rx_get(&count);
            if (data == nullptr) break;
            g.host_in = Input{data, count, 0};
        }
        found = decode(g.rx, g.host_in, &length) == Decoded::kRequest;
        if (g.host_in.at >= g.host_in.count) {
            if (g.port->rx_release) g.port->rx_release(g.host_in.data);
            g.host_in = Input{};
        }
    }
    if (found) {
        g.rx.drops = 0;
        host_connected();
        const bool event_switch = g.rx.out[0] == kCmdEventReport && length >= 2;
        const uint8_t on = length >= 2 ? g.rx.out[1] : 0;
        diagpkt_process_request(g.rx.out, uint16_t(length), nullptr, nullptr, 1);
        if (event_switch) config_file_write(on);
        // One request per wake-up: the rest waits for the next.
        if (g.host_in.data != nullptr || (g.port->rx_pending && g.port->rx_pending() != 0))
            osal_set_sigs(&g.tcb, DIAG_RX_SIG);
    }
    request_queue_work();
    diag_activity_vote(DIAG_VOTE_WORK, 1);
}

}  // namespace diag_internal
