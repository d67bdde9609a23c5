// A drain of the output ring for tests and benchmarks that run without the
// diagnostic task: transmit items live in host memory, and the ring's
// non-HDLC frames are re-framed in the HDLC form as the host port carries
// them.
#include "diag_drain.h"

#include <cstring>

#include "diagbuf.h"
#include "host_framing.h"
#include "msg.h"

namespace {

struct Harness {
    diag_drain_internal::TxChains items;
    std::vector<uint8_t> sent[2];
    size_t consumed = 0;   // bytes of sent[0] already re-framed
};

Harness g_h;

diagbuf_tx_item *h_last_item(int resp) { return g_h.items.last(resp); }
diagbuf_tx_item *h_alloc(int resp) { return g_h.items.alloc(resp); }
void h_send(int resp) {
    const std::vector<uint8_t> bytes = g_h.items.take(resp);
    g_h.sent[resp ? 1 : 0].insert(g_h.sent[resp ? 1 : 0].end(), bytes.begin(), bytes.end());
}

const diagbuf_tx_ops kOps = {h_last_item, h_alloc, h_send, nullptr, nullptr, nullptr, nullptr};

void bring_up() {
    diagbuf_init();
    msg_init();
    diagbuf_set_tx_ops(&kOps);
    diagbuf_set_service_initialized(1);
}

}  // namespace

void diag_drain_harness_init() {
    g_h.items.reset();
    g_h.sent[0].clear();
    g_h.sent[1].clear();
    g_h.consumed = 0;
    bring_up();
}

void diag_drain_harness_set_item_budget(int items) { g_h.items.set_budget(items); }

void diag_drain_harness_set_item_size(uint32_t bytes) {
    g_h.items.set_item_size(bytes);
}

int diag_drain_harness_drain(std::vector<uint8_t> *hdlc_out, std::vector<uint8_t> *nonhdlc_out) {
    size_t before = g_h.sent[0].size();
    int r = diagbuf_drain(0);
    // The partly filled item goes out only between frames, as the drain
    // timer would send it.
    if (r == DIAGBUF_DRAIN_EMPTY) h_send(0);
    if (nonhdlc_out)
        nonhdlc_out->insert(nonhdlc_out->end(), g_h.sent[0].begin() + long(before), g_h.sent[0].end());
    if (hdlc_out) g_h.consumed = diag_drain_internal::frame_for_host(g_h.sent[0], g_h.consumed, hdlc_out);
    return r;
}

void diag_drain_harness_respond(const std::vector<uint8_t> &packet, std::vector<uint8_t> *host_out) {
    if (packet.empty()) return;
    const size_t before = g_h.sent[1].size();
    diagbuf_piece p = {packet.data(), packet.data() + packet.size() - 1, DIAGBUF_PIECE_START, 1, 1, 1};
    diagbuf_write_piece(&p, 1);   // the last piece of a response sends the chain
    if (host_out) host_out->insert(host_out->end(), g_h.sent[1].begin() + long(before), g_h.sent[1].end());
}

size_t diag_drain_harness_items_sent() { return g_h.items.items_taken(); }
