// The diagnostic task's host port until the transports exist. Transmit
// items are host memory; the ring's output is framed for the host as the
// transport will frame it; everything the host gets goes to the pty, the
// text output and the record tests read. The host's bytes queue here until
// the task takes them.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "diag.h"
#include "diag_decode.h"
#include "diag_drain.h"
#include "host_framing.h"
#include "msg.h"
#include "sim_kernel.h"
#include "sim_pty.h"

namespace {

constexpr size_t kKeptMax = 1u << 20;   // bytes the host got that tests have not taken
constexpr uint8_t kCmdExtMsgConfig = 125;
constexpr uint8_t kSetAllMasks = 5;
constexpr int kFinalDrainRounds = 64;

struct Port {
    bool started = false;
    // Transmit side: the diagnostic task only.
    diag_drain_internal::TxChains items;
    std::vector<uint8_t> data_stream;   // the ring's frames not yet framed for the host
    // Receive side and what the host got: any thread.
    std::mutex lock;
    std::deque<std::vector<uint8_t>> rx;
    bool rx_held = false;
    std::vector<uint8_t> received;
    SimPty pty;
    bool pty_open = false;
    // Text output of the F3 messages.
    FILE *text = nullptr;
    bool own_text = false;
    diag_decode::HashDb db;
    std::unique_ptr<diag_decode::Decoder> decoder;
    // The ring as a halted chip's stop reads it, in the ring's own frames;
    // the line's bytes tapped meanwhile (its host thread still runs) stay
    // with the line's decoder.
    std::unique_ptr<diag_decode::Decoder> ring_decoder;
    bool own_port = true;    // the port is registered with the task
    std::mutex text_lock;    // the tap's thread and the final read
};

Port g_port;

void deliver(const uint8_t *data, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> held(g_port.lock);
    if (g_port.received.size() + n > kKeptMax) g_port.received.clear();   // nobody takes them
    g_port.received.insert(g_port.received.end(), data, data + n);
    // A host that does not read loses what its line cannot hold.
    if (g_port.pty_open) g_port.pty.write(data, n);
}

// The message view: the answers to a host's requests are no messages, and a
// files session would print a line for each.
void print_lines(const std::vector<diag_decode::Decoder::Line> &lines) {
    for (const auto &l : lines)
        if (!l.note) std::fprintf(g_port.text, "%s%s\n", l.error ? "diag: " : "", l.text.c_str());
    if (!lines.empty()) std::fflush(g_port.text);
}

// from_line: bytes a line carried (the tap); else the port's own items.
void show_text(const uint8_t *data, size_t n, bool from_line) {
    std::lock_guard<std::mutex> held(g_port.text_lock);
    if (!g_port.text) return;
    std::vector<diag_decode::Decoder::Line> lines;
    diag_decode::Decoder &d = !from_line && g_port.ring_decoder ? *g_port.ring_decoder : *g_port.decoder;
    d.feed(data, n, &lines);
    print_lines(lines);
}

diagbuf_tx_item *tx_last_item(int priority) { return g_port.items.last(priority); }
diagbuf_tx_item *tx_alloc(int priority) { return g_port.items.alloc(priority); }

void tx_send(int priority) {
    const std::vector<uint8_t> bytes = g_port.items.take(priority);
    if (priority) {
        // Responses are framed for the host already.
        deliver(bytes.data(), bytes.size());
        return;
    }
    show_text(bytes.data(), bytes.size(), false);
    std::vector<uint8_t> &s = g_port.data_stream;
    s.insert(s.end(), bytes.begin(), bytes.end());
    std::vector<uint8_t> framed;
    const size_t used = diag_drain_internal::frame_for_host(s, 0, &framed);
    s.erase(s.begin(), s.begin() + long(used));
    deliver(framed.data(), framed.size());
}

const uint8_t *rx_get(uint32_t *count) {
    std::lock_guard<std::mutex> held(g_port.lock);
    if (g_port.rx_held || g_port.rx.empty()) return nullptr;
    g_port.rx_held = true;
    *count = uint32_t(g_port.rx.front().size());
    return g_port.rx.front().data();
}

void rx_release(const uint8_t *) {
    std::lock_guard<std::mutex> held(g_port.lock);
    if (!g_port.rx_held) return;
    g_port.rx.pop_front();
    g_port.rx_held = false;
}

uint32_t rx_pending() {
    std::lock_guard<std::mutex> held(g_port.lock);
    return uint32_t(g_port.rx.size() - (g_port.rx_held ? 1 : 0));
}

const diag_host_port kPort = {tx_last_item, tx_alloc, tx_send, nullptr, rx_get, rx_release, rx_pending};

void queue_input(const uint8_t *data, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> held(g_port.lock);
    g_port.rx.emplace_back(data, data + n);
}

// The pty's reader thread is outside the kernel: it posts like hardware.
void from_pty(void *, const uint8_t *data, size_t n) {
    sim_clock_hold();
    diag_host_send(data, n);
    sim_clock_release();
}

// For the last messages before the chip stops: the ring read out by the
// port itself, as a dump collector would read it.
const diagbuf_tx_ops kFinalOps = {tx_last_item, tx_alloc, tx_send, nullptr, nullptr,
                                  nullptr,      nullptr,  nullptr, nullptr};

}  // namespace

int diag_host_start(const DiagHostConfig &config) {
    if (g_port.started) return -1;
    if (config.text_path != nullptr) {
        if (std::strcmp(config.text_path, "-") == 0) {
            g_port.text = stderr;
        } else if ((g_port.text = std::fopen(config.text_path, "w")) == nullptr) {
            return -1;
        } else {
            g_port.own_text = true;
        }
        std::string err;
        g_port.db.load_elf("/proc/self/exe", &err);   // hashed texts, when there are any
        // The port's own items carry the ring's non-HDLC frames; a line
        // carries what the host receives, HDLC frames first.
        g_port.decoder = std::make_unique<diag_decode::Decoder>(&g_port.db, config.register_port);
        // The start-up messages are logged before the task runs.
        diagbuf_init();
        msg_init();
        diagbuf_set_service_initialized(1);
        msg_set_all_rt_masks(config.text_levels, 0, MSG_STREAM_ID);
        // As a host tool would: ask for those masks, which also tells the
        // task that a host listens.
        if (config.register_port) {
            const std::vector<uint8_t> frame = diag_host_mask_request(config.text_levels);
            queue_input(frame.data(), frame.size());
        }
    }
    if (!config.register_port) {
        g_port.own_port = false;
        g_port.started = true;
        return 0;
    }
    g_port.own_port = true;
    if (config.pty_name != nullptr) {
        if (g_port.pty.open(config.run_dir, config.pty_name, from_pty, nullptr) != 0) return -1;
        g_port.pty_open = true;
    }
    diag_host_port_register(&kPort);
    g_port.started = true;
    return 0;
}

void diag_host_stop(bool read_ring) {
    // A reset and a stop signal may both end the process: one stop at a
    // time, and the second finds nothing left to do.
    static std::mutex stopping;
    std::lock_guard<std::mutex> one(stopping);
    if (!g_port.started) return;
    if (g_port.text && read_ring) {
        // What the line had not sent yet is read from the ring instead,
        // in the ring's own frames.
        if (!g_port.own_port) {
            std::lock_guard<std::mutex> held(g_port.text_lock);
            g_port.items.reset();
            g_port.ring_decoder = std::make_unique<diag_decode::Decoder>(&g_port.db, true);
        }
        diagbuf_set_tx_ops(&kFinalOps);
        for (int i = 0; i < kFinalDrainRounds && diagbuf_drain(0) == DIAGBUF_DRAIN_STOPPED; ++i) {
        }
        tx_send(0);
    }
    std::unique_lock<std::mutex> text_held(g_port.text_lock);
    if (g_port.text) {
        std::vector<diag_decode::Decoder::Line> lines;
        g_port.decoder->finish(&lines);
        if (g_port.ring_decoder) g_port.ring_decoder->finish(&lines);
        print_lines(lines);
        std::fflush(g_port.text);
        if (g_port.own_text) std::fclose(g_port.text);
        g_port.text = nullptr;
    }
    g_port.ring_decoder.reset();
    text_held.unlock();
    if (g_port.pty_open) {
        g_port.pty.close();
        g_port.pty_open = false;
    }
    std::lock_guard<std::mutex> held(g_port.lock);
    g_port.rx.clear();
    g_port.rx_held = false;
    g_port.received.clear();
    g_port.items.reset();
    g_port.data_stream.clear();
    g_port.started = false;
}

void diag_host_tap(const uint8_t *data, size_t length) { show_text(data, length, true); }

std::vector<uint8_t> diag_host_mask_request(uint32_t levels) {
    uint8_t req[8] = {kCmdExtMsgConfig, kSetAllMasks, 0, 0};
    for (int i = 0; i < 4; ++i) req[4 + i] = uint8_t(levels >> (8 * i));
    return diag_decode::hdlc_frame(req, sizeof req);
}

void diag_host_send(const uint8_t *data, size_t length) {
    queue_input(data, length);
    diag_signal_rx();
}

std::vector<uint8_t> diag_host_take_received() {
    std::lock_guard<std::mutex> held(g_port.lock);
    std::vector<uint8_t> out;
    out.swap(g_port.received);
    return out;
}

void diag_host_set_item_budget(int items) { g_port.items.set_budget(items); }
