// Stand-in for the diagnostic task's drain and its transport: transmit
// items live in host memory, the non-HDLC frames of the ring are re-framed
// in the HDLC form as the host port would carry them, or printed as text.
#include "diag_drain.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "diag_decode.h"
#include "diagbuf.h"
#include "msg.h"

namespace {

struct Item {
    diagbuf_tx_item head;
    std::array<uint8_t, 8192> data;
};

struct Harness {
    std::vector<std::unique_ptr<Item>> chain[2];
    std::vector<uint8_t> sent[2];
    size_t consumed = 0;   // bytes of sent[0] already re-framed
    int budget = -1;
    uint32_t item_size = 8192;
    size_t items_sent = 0;
};

Harness g_h;

struct TextDrain {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> running{false};
    bool stop = false;
    std::thread thread;
    FILE *out = nullptr;
    bool own_file = false;
    diag_decode::HashDb db;
    std::unique_ptr<diag_decode::Decoder> decoder;
};

TextDrain g_text;

diagbuf_tx_item *h_last_item(int resp) {
    auto &c = g_h.chain[resp ? 1 : 0];
    return c.empty() ? nullptr : &c.back()->head;
}

diagbuf_tx_item *h_alloc(int resp) {
    if (g_h.budget == 0) return nullptr;
    if (g_h.budget > 0) --g_h.budget;
    auto it = std::make_unique<Item>();
    it->head = {it->data.data(), g_h.item_size, 0};
    g_h.chain[resp ? 1 : 0].push_back(std::move(it));
    return &g_h.chain[resp ? 1 : 0].back()->head;
}

void h_send(int resp) {
    auto &c = g_h.chain[resp ? 1 : 0];
    for (auto &it : c) {
        g_h.sent[resp ? 1 : 0].insert(g_h.sent[resp ? 1 : 0].end(), it->data.begin(),
                                      it->data.begin() + it->head.used);
        ++g_h.items_sent;
    }
    c.clear();
}

void h_signal() { g_text.wake.notify_one(); }

const diagbuf_tx_ops kOps = {h_last_item, h_alloc, h_send, h_signal, nullptr, nullptr, nullptr};

// Re-frames whole non-HDLC frames of the data stream with the HDLC encoder,
// as the host port does.
void reframe(std::vector<uint8_t> *hdlc_out) {
    std::vector<uint8_t> &s = g_h.sent[0];
    size_t i = g_h.consumed;
    while (s.size() - i >= 5) {
        size_t len = size_t(s[i + 2]) | size_t(s[i + 3]) << 8;
        if (s[i] != 0x7E || s[i + 1] != 1 || len == 0 || s.size() - i < len + 5) break;
        diagbuf_piece p = {&s[i + 4], &s[i + 4 + len - 1], DIAGBUF_PIECE_START, 1, 1, 1};
        std::vector<uint8_t> out(2 * len + 8);
        uint8_t *o = out.data();
        diagbuf_hdlc_encode(&p, &o, out.data() + out.size());
        hdlc_out->insert(hdlc_out->end(), out.data(), o);
        i += len + 5;
    }
    g_h.consumed = i;
}

void print_lines(const std::vector<diag_decode::Decoder::Line> &lines) {
    for (const auto &l : lines) std::fprintf(g_text.out, "%s%s\n", l.error ? "diag: " : "", l.text.c_str());
    if (!lines.empty()) std::fflush(g_text.out);
}

void text_drain_once() {
    int r = diagbuf_drain(0);
    if (r != DIAGBUF_DRAIN_EMPTY) return;   // a frame may still be open in an item
    h_send(0);
    std::vector<uint8_t> &s = g_h.sent[0];
    std::vector<diag_decode::Decoder::Line> lines;
    g_text.decoder->feed(s.data(), s.size(), &lines);
    s.clear();
    print_lines(lines);
}

void text_drain_thread() {
    std::unique_lock<std::mutex> lk(g_text.lock);
    while (!g_text.stop) {
        g_text.wake.wait_for(lk, std::chrono::milliseconds(20));
        lk.unlock();
        text_drain_once();
        lk.lock();
    }
}

void bring_up() {
    diagbuf_init();
    msg_init();
    diagbuf_set_tx_ops(&kOps);
    diagbuf_set_service_initialized(1);
}

}  // namespace

void diag_drain_harness_init() {
    g_h.chain[0].clear();
    g_h.chain[1].clear();
    g_h.sent[0].clear();
    g_h.sent[1].clear();
    g_h.consumed = 0;
    g_h.budget = -1;
    g_h.item_size = 8192;
    g_h.items_sent = 0;
    bring_up();
}

void diag_drain_harness_set_item_budget(int items) { g_h.budget = items; }

void diag_drain_harness_set_item_size(uint32_t bytes) {
    g_h.item_size = bytes < 16 ? 16 : (bytes > 8192 ? 8192 : bytes);
}

int diag_drain_harness_drain(std::vector<uint8_t> *hdlc_out, std::vector<uint8_t> *nonhdlc_out) {
    size_t before = g_h.sent[0].size();
    int r = diagbuf_drain(0);
    // The partly filled item goes out only between frames, as the drain
    // timer would send it.
    if (r == DIAGBUF_DRAIN_EMPTY) h_send(0);
    if (nonhdlc_out)
        nonhdlc_out->insert(nonhdlc_out->end(), g_h.sent[0].begin() + long(before), g_h.sent[0].end());
    if (hdlc_out) reframe(hdlc_out);
    return r;
}

void diag_drain_harness_respond(const std::vector<uint8_t> &packet, std::vector<uint8_t> *host_out) {
    if (packet.empty()) return;
    const size_t before = g_h.sent[1].size();
    diagbuf_piece p = {packet.data(), packet.data() + packet.size() - 1, DIAGBUF_PIECE_START, 1, 1, 1};
    diagbuf_write_piece(&p, 1);   // the last piece of a response sends the chain
    if (host_out) host_out->insert(host_out->end(), g_h.sent[1].begin() + long(before), g_h.sent[1].end());
}

size_t diag_drain_harness_items_sent() { return g_h.items_sent; }

extern "C" int diag_msg_text_drain_start(const char *path, uint32_t level_mask) {
    if (g_text.running.exchange(true)) return -1;
    if (!path || std::strcmp(path, "-") == 0) {
        g_text.out = stderr;
        g_text.own_file = false;
    } else {
        g_text.out = std::fopen(path, "w");
        if (!g_text.out) {
            g_text.running = false;
            return -1;
        }
        g_text.own_file = true;
    }
    std::string err;
    g_text.db.load_elf("/proc/self/exe", &err);   // hashed texts, when there are any
    g_text.decoder = std::make_unique<diag_decode::Decoder>(&g_text.db, true);
    diag_drain_harness_init();
    msg_set_all_rt_masks(level_mask, 0, MSG_STREAM_ID);
    g_text.stop = false;
    g_text.thread = std::thread(text_drain_thread);
    return 0;
}

extern "C" void diag_msg_text_drain_stop(void) {
    if (!g_text.running) return;
    {
        std::lock_guard<std::mutex> lk(g_text.lock);
        g_text.stop = true;
    }
    g_text.wake.notify_one();
    g_text.thread.join();
    text_drain_once();
    std::vector<diag_decode::Decoder::Line> lines;
    g_text.decoder->finish(&lines);
    print_lines(lines);
    if (g_text.own_file) std::fclose(g_text.out);
    g_text.out = nullptr;
    g_text.running = false;
}
