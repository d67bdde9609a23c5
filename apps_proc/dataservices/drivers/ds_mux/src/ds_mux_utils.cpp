// The frame codec: an incremental decoder over chunks of host bytes and the
// encoder of this side's frames.
#include "ds_mux_utils.h"

#include <new>

#include "crc_run.h"
#include "memheap.h"
#include "msg.h"

// Turns host octets into frames and frames back into octets. ds_mux_util_decode_input walks the
// item chain and steps a state machine; because all progress sits in the decoder structure, a
// frame may begin in one call and end in a later one. Finished frames wait in the decoder's queue
// until ds_mux_util_next_frame takes them, and the taker releases them with
// ds_mux_util_free_frame. ds_mux_util_decoder_init must come before any other use of a decoder.
// For sending, ds_mux_util_prepare_frame_hdr fills a header and ds_mux_util_encode_frame builds
// the frame around the packet in place.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// The frame check of the standard: the reflected CRC-8 (generator
// x^8 + x^2 + x + 1) from 0xFF, sent inverted.
uint8_t fcs_step(uint8_t fcs, uint8_t octet) { return crc8_reflected_run(fcs, &octet, 1); }


// A good frame moves from kHunt through kAddress to kClose, skipping kInfo when its length is 0,
// and ends in kHuntNext, which feed treats like kHunt.
enum State : uint8_t {
    kHunt = 0, kAddress = 1, kControl = 2, kLength = 3, kInfo = 4, kFcs = 5, kClose = 6, kHuntNext = 7,
};

// Indexed by frame type, with the P/F bit clear; the 0 at the front belongs to no valid type, and
// the encoder takes a code of 0 as a refusal.
constexpr uint8_t kCodes[] = {0, 0x2F, 0x63, 0x0F, 0x43, 0xEF, 0x03};

uint8_t type_of(uint8_t control) {
    const uint8_t code = control & uint8_t(~DS_MUX_PF);
    for (uint8_t t = DS_MUX_FRAME_SABM; t <= DS_MUX_FRAME_UI; ++t)
        if (kCodes[t] == code) return t;
    return DS_MUX_FRAME_INVALID;
}

// Leaves finished frames queued. The pending length flag is cleared too, or the next frame's first
// length octet would be read as a second one.
void drop_frame(ds_mux_decoder &d) {
    if (d.frame != nullptr) ds_mux_util_free_frame(d.frame);
    d.frame = nullptr;
    d.state = kHunt;
    d.length_second_due = 0;
    d.got = 0;
}

// 0 means no bound was set and falls back to DS_MUX_MAX_LEN, as does a bound at or above it.
uint32_t n1_of(const ds_mux_decoder &d, uint8_t dlci) {
    const uint16_t n1 = dlci < DS_MUX_DLCI_COUNT ? d.n1[dlci] : d.n1_other;
    return n1 != 0 && n1 < DS_MUX_MAX_LEN ? n1 : DS_MUX_MAX_LEN;
}

// The information is complete: the FCS the sender must have sent.
void finish_fcs(ds_mux_frame &f) {
    // Must run exactly once per frame, since a second inversion would undo the first. A running
    // value of 0xE3 becomes 0x1C, the octet to expect.
    f.fcs = uint8_t(~f.fcs);
}

// Feeds one octet; false on a frame error (the octet is not consumed: it
// may open the next frame).
bool feed(ds_mux_decoder &d, uint8_t o, bool &consumed) {
    consumed = true;
    switch (d.state) {
    case kHunt:
    case kHuntNext:
        if (o == DS_MUX_FLAG) d.state = kAddress;
        return true;
    case kAddress: {
        if (o == DS_MUX_FLAG) return true;          // repeated flags
        if ((o & 1) == 0) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_decode_input(): EA bit is not set in address ");
            consumed = false;
            return false;
        }
        d.frame = static_cast<ds_mux_frame *>(sys_malloc(sizeof(ds_mux_frame)));
        if (d.frame == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_decode_input(): Failed: memory alloc for frame ");
            ++d.no_memory;
            d.state = kHunt;
            return true;
        }
        new (d.frame) ds_mux_frame{};
        q_link_init(d.frame, &d.frame->link);
        d.frame->dlci = uint8_t(o >> 2);
        d.frame->cr = uint8_t((o >> 1) & 1);
        d.frame->fcs = fcs_step(0xFF, o);
        d.state = kControl;
        return true;
    }
    case kControl: {
        const uint8_t t = type_of(o);
        if (t == DS_MUX_FRAME_INVALID) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_addr_parsed(): Invalid frame type ");
            consumed = false;
            return false;
        }
        d.frame->frame_type = t;
        d.frame->pf = (o & DS_MUX_PF) ? 1 : 0;
        d.frame->control = o;
        d.frame->fcs = fcs_step(d.frame->fcs, o);
        d.state = kLength;
        return true;
    }
    case kLength:
        d.frame->fcs = fcs_step(d.frame->fcs, o);
        // The seven low bits come first: 0x90 has EA clear and is kept, then 0x01 gives (1 << 7) |
        // 72 = 200.
        if (d.length_second_due) {
            d.length_second_due = 0;
            d.frame->length = uint16_t((uint16_t(o) << 7) | (d.length_first >> 1));
        } else if (o & 1) {
            d.frame->length = uint16_t(o >> 1);
        } else {
            d.length_first = o;
            d.length_second_due = 1;
            return true;
        }
        // With a bound of 31, a length of 32 is dropped here, before any information is awaited.
        // The octet stays unconsumed, as it may itself be a flag.
        if (d.frame->length > n1_of(d, d.frame->dlci)) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_len_parsed(): length %d above N1 %d", d.frame->length,
                    n1_of(d, d.frame->dlci));
            ++d.oversize;
            consumed = false;
            return false;
        }
        d.got = 0;
        if (d.frame->length == 0) {
            finish_fcs(*d.frame);
            d.state = kFcs;
        } else {
            d.state = kInfo;
        }
        return true;
    case kFcs:
        if (o != d.frame->fcs) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_decode_input(): FCS mismatch");
            consumed = false;
            return false;
        }
        d.state = kClose;
        return true;
    case kClose:
        if (o != DS_MUX_FLAG) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_decode_input(): closing flag missing");
            consumed = false;
            return false;
        }
        // The queue now owns the frame; clearing d.frame keeps a later drop_frame from freeing it
        // a second time.
        q_put(&d.frames, &d.frame->link);
        d.frame = nullptr;
        d.state = kHuntNext;
        // The closing flag may also open the next frame.
        consumed = false;
        return true;
    default:
        consumed = false;
        return false;
    }
}

}  // namespace

extern "C" {

uint8_t ds_mux_util_fcs(uint8_t fcs, const uint8_t *bytes, uint32_t n) {
    return crc8_reflected_run(fcs, bytes, n);
}

uint8_t ds_mux_util_control_code(uint8_t frame_type) {
    return frame_type >= DS_MUX_FRAME_SABM && frame_type <= DS_MUX_FRAME_UI ? kCodes[frame_type] : 0;
}

void ds_mux_util_decoder_init(ds_mux_decoder *d) {
    if (d == nullptr) return;
    *d = ds_mux_decoder{};
    q_init(&d->frames);
}

void ds_mux_util_set_n1(ds_mux_decoder *d, uint8_t dlci, uint16_t n1) {
    if (d == nullptr) return;
    // DLCIs past the table share one bound. It is read when a frame's length arrives, so a change
    // can affect a frame already begun.
    if (dlci < DS_MUX_DLCI_COUNT)
        d->n1[dlci] = n1;
    else
        d->n1_other = n1;
}

void ds_mux_util_decoder_reset(ds_mux_decoder *d) {
    if (d == nullptr) return;
    // Both the partial frame and the finished ones are freed, while bounds and counters stay.
    drop_frame(*d);
    while (ds_mux_frame *f = ds_mux_util_next_frame(d)) ds_mux_util_free_frame(f);
}

// Frees the chain and reports a frame error if one occurred anywhere in it, though good frames
// around it are still queued. On a null argument nothing is freed.
int ds_mux_util_decode_input(dsm_item **input, ds_mux_decoder *d) {
    if (input == nullptr || d == nullptr) return DS_MUX_UTIL_NULL;
    int result = DS_MUX_UTIL_OK;
    dsm_item *item = *input;
    while (item != nullptr) {
        const uint8_t *p = item->data_ptr;
        uint32_t left = item->used;
        while (left > 0) {
            if (d->state == kInfo) {
                // Information octets go over in runs, not one by one.
                const uint32_t want = uint32_t(d->frame->length) - d->got;
                // With length 200 and 64 octets already stored, want is 136; the run stops at the
                // item's end or the information's, whichever is nearer. Flag values inside count
                // as data.
                const uint32_t n = left < want ? left : want;
                if (DSM_PUSHDOWN_TAIL_LONG(&d->frame->information, p, n, &dsm_large_item_pool) != n) {
                    MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_len_parsed(): no buffer for %d octets", n);
                    ++d->no_memory;
                    ++d->frame_errors;
                    drop_frame(*d);
                    result = DS_MUX_UTIL_FRAME_ERROR;
                    p += n;
                    left -= n;
                    continue;
                }
                // A UI frame's check covers its information; for the other types it stops after
                // the length field.
                if (d->frame->frame_type == DS_MUX_FRAME_UI) d->frame->fcs = ds_mux_util_fcs(d->frame->fcs, p, n);
                d->got = uint16_t(d->got + n);
                p += n;
                left -= n;
                if (d->got == d->frame->length) {
                    finish_fcs(*d->frame);
                    d->state = kFcs;
                }
                continue;
            }
            bool consumed = true;
            if (!feed(*d, *p, consumed)) {
                ++d->frame_errors;
                drop_frame(*d);
                result = DS_MUX_UTIL_FRAME_ERROR;
                // A flag that ended a bad frame is looked at again as an opening flag.
                if (*p != DS_MUX_FLAG) consumed = true;
            }
            // An unconsumed octet goes round again. The loop still advances, since the state is
            // then kHunt or kHuntNext and both consume what they see.
            if (consumed) {
                ++p;
                --left;
            }
        }
        item = item->pkt_ptr;
    }
    DSM_FREE_PACKET(input);
    return result;
}

ds_mux_frame *ds_mux_util_next_frame(ds_mux_decoder *d) {
    return d == nullptr ? nullptr : static_cast<ds_mux_frame *>(q_get(&d->frames));
}

void ds_mux_util_free_frame(ds_mux_frame *frame) {
    if (frame == nullptr) return;
    // The frame owns its information; a caller that keeps the packet must null the pointer first.
    if (frame->information != nullptr) DSM_FREE_PACKET(&frame->information);
    sys_free(frame);
}

void ds_mux_util_prepare_frame_hdr(uint8_t dlci, uint8_t frame_type, int is_command, int pf,
                                   int initiator, ds_mux_frame_hdr *hdr) {
    if (hdr == nullptr) return;
    *hdr = ds_mux_frame_hdr{};
    // The length stays 0, so a caller sending information must set it before encoding.
    hdr->dlci = dlci;
    hdr->frame_type = frame_type;
    // A responder's commands carry C/R 0, its responses C/R 1.
    hdr->cr = uint8_t((is_command ? 0 : 1) ^ (initiator ? 1 : 0));
    hdr->pf = pf ? 1 : 0;
}

int ds_mux_util_encode_frame(const ds_mux_frame_hdr *hdr, dsm_item **packet) {
    if (hdr == nullptr || packet == nullptr) return DS_MUX_UTIL_NULL;
    const uint8_t code = ds_mux_util_control_code(hdr->frame_type);
    if (hdr->length > DS_MUX_MAX_LEN) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_insert_len(): Invalid len %d", hdr->length);
        return DS_MUX_UTIL_FRAME_ERROR;
    }
    if (code == 0 || hdr->dlci >= DS_MUX_DLCI_COUNT) return DS_MUX_UTIL_FRAME_ERROR;
    const uint32_t have = *packet == nullptr ? 0 : dsm_length_packet(*packet);
    // The header's length must equal the packet's; these checks come before the packet is touched,
    // so a refusal leaves it as it was.
    if (have != hdr->length) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_generate_fcs(): invalid len %d pkt len %d", hdr->length, have);
        return DS_MUX_UTIL_FRAME_ERROR;
    }
    uint8_t head[5];
    uint32_t n = 0;
    head[n++] = DS_MUX_FLAG;
    head[n++] = uint8_t((hdr->dlci << 2) | ((hdr->cr & 1) << 1) | 1);
    head[n++] = uint8_t(code | (hdr->pf ? DS_MUX_PF : 0));
    if (hdr->length <= 127) {
        head[n++] = uint8_t((hdr->length << 1) | 1);
    } else {
        head[n++] = uint8_t((hdr->length << 1) & 0xFE);
        head[n++] = uint8_t(hdr->length >> 7);
    }
    // Starts at the address, since the opening flag isn't covered.
    uint8_t fcs = ds_mux_util_fcs(0xFF, head + 1, n - 1);
    if (hdr->frame_type == DS_MUX_FRAME_UI && *packet != nullptr) {
        dsm_walk_bytes(*packet, 0, have, &fcs, [](void *user, const uint8_t *a, uint32_t len) {
            auto *f = static_cast<uint8_t *>(user);
            *f = ds_mux_util_fcs(*f, a, len);
            return 0;
        });
    }
    const uint8_t tail[2] = {uint8_t(~fcs), DS_MUX_FLAG};
    if (DSM_PUSHDOWN_LONG(packet, head, n, &dsm_small_item_pool) != n) return DS_MUX_UTIL_FRAME_ERROR;
    if (DSM_PUSHDOWN_TAIL_LONG(packet, tail, 2, &dsm_small_item_pool) != 2) return DS_MUX_UTIL_FRAME_ERROR;
    return DS_MUX_UTIL_OK;
}

}  // extern "C"
