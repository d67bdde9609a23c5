// Test support: the diagnostic task started from a start-up table of the
// test on a fresh chip, with the timer services and the watchdog it uses,
// and the host's side of its port.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "diag.h"
#include "diag_decode.h"
#include "diag_drain.h"
#include "dog.h"
#include "efs_pending_testing.h"
#include "event_testing.h"
#include "hw_io.h"
#include "intc.h"
#include "npa_testing.h"
#include "ulog_testing.h"
#include "zvrt_timer.h"
#include "sleep.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "dog_testing.h"

namespace diag_testing {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMs = 19200;   // counts

struct Options {
    // Runs before the task starts (files for its replay, settings).
    std::function<void()> before_start;
    // The files of an earlier boot stay (the default: a fresh file system).
    bool keep_files = false;
    // An init function of group 1, run before the task starts.
    rcinit_init_fn group1_init = nullptr;
};

inline void sleep_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

// The service up and its start files replayed; body runs at priority 10.
template <typename F>
void with_diag(F body, const Options &opt = {}) {
    dalsys_test::run([&] {
        zvrt_thread_lists_init();
        zvrt_timer_testing_forget_all();
        zvrt_tls_init();
        if (!opt.keep_files) efs_pending_reset();
        ulog_testing_forget_all();   // the last chip's logs and power graph went with its heap
        npa_testing_forget_all();
        sleep_init();
        event_testing_reset();
        diag_reset_for_test();
        diag_host_stop(false);
        DiagHostConfig host;
        ASSERT_EQ(diag_host_start(host), 0);
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        table.init("dog_init", 0, dog_init);
        table.task("dog", 0, 10, dog_task);
        if (opt.group1_init) table.init("test_settings", 1, opt.group1_init);
        table.task("diag", 1, 226, diag_task);
        if (opt.before_start) opt.before_start();
        rcinit_test::start_in_kernel(table);
        // Started: the start files are replayed and the event reported.
        for (int i = 0; i < 1000 && event_testing_count_of(DIAG_EVENT_STARTED) == 0; ++i) sleep_ms(1);
        ASSERT_EQ(event_testing_count_of(DIAG_EVENT_STARTED), 1u);
        body();
        rcinit_test::finish_in_kernel();
        dog_test::release_devices();
        timer_test::release_devices();
        diag_host_stop(false);
    });
}

// ---- the host's side ------------------------------------------------------

inline Bytes hdlc(const Bytes &payload) { return diag_decode::hdlc_frame(payload.data(), payload.size()); }

// Packets the host got since the last call (messages and responses),
// after waiting ms for the task.
inline std::vector<Bytes> received(uint32_t ms = 50) {
    sleep_ms(ms);
    const Bytes raw = diag_host_take_received();
    diag_decode::Deframer deframer;
    std::vector<diag_decode::Frame> frames;
    deframer.feed(raw.data(), raw.size(), &frames);
    deframer.end(&frames);
    std::vector<Bytes> out;
    for (const diag_decode::Frame &f : frames)
        if (f.status == diag_decode::Frame::kOk) out.push_back(f.payload);
    return out;
}

// Bytes as the host writes them, then the packets that came back.
inline std::vector<Bytes> exchange_raw(const Bytes &wire, uint32_t ms = 50) {
    diag_host_send(wire.data(), wire.size());
    return received(ms);
}

// Messages, not responses: a legacy 31 packet carries one (quantity 1);
// the response to the legacy request carries none.
inline bool is_message(const Bytes &p) {
    if (p.empty()) return false;
    if (p[0] == 31) return p.size() >= 3 && (p[1] | p[2] << 8) != 0;
    return p[0] == 121 || p[0] == 146 || p[0] == 152;
}

// The responses (not messages) to one request.
inline std::vector<Bytes> request(const Bytes &req, uint32_t ms = 50) {
    std::vector<Bytes> out;
    for (Bytes &p : exchange_raw(hdlc(req), ms))
        if (!is_message(p)) out.push_back(std::move(p));
    return out;
}

// The only response to a request.
inline Bytes ask(const Bytes &req, uint32_t ms = 50) {
    const std::vector<Bytes> r = request(req, ms);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Bytes{} : r.front();
}

// {75, subsystem, 16-bit command} and the rest.
inline Bytes subsys(uint8_t ss, uint16_t cmd, const Bytes &rest = {}) {
    Bytes b = {75, ss, uint8_t(cmd), uint8_t(cmd >> 8)};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

inline void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t get16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The messages among packets, as the host's decoder shows their text.
inline std::vector<std::string> message_texts(const std::vector<Bytes> &packets) {
    std::vector<std::string> out;
    for (const Bytes &p : packets) {
        diag_decode::Message m;
        std::string why;
        if (diag_decode::parse_packet(p.data(), p.size(), nullptr, &m, &why) == diag_decode::Parse::kMessage)
            out.push_back(m.text);
    }
    return out;
}

}  // namespace diag_testing
