// The IP stack on a test chip, and the test link.
#include "ipstack_testing.h"

#include <gtest/gtest.h>

#include <string.h>

#include "dsm.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "ip6_pending_testing.h"
#include "ipstack_pending_testing.h"
#include "memory_map_testing.h"
#include "net_port.h"
#include "rmnet_bam_testing.h"
#include "scm.h"
#include "scm_testing.h"
#include "sim_tz.h"
#include "sio.h"
#include "timer.h"
#include "timer_test_util.h"
#include "ulog_testing.h"
#include "zvapi_dispatch.h"

namespace ipstack_test {

namespace {
// Brings the IP stack up and down for a test and puts a capture hook in place of an interface's
// send function. run() clears the stack's state, starts the timers, memory map and services, calls
// the body and clears again. Inside the body, a Link swaps the interface's pkt_send for
// link_capture, which copies outgoing packets into that Link's sent list, while inject() feeds the
// receive queue that settle() waits on. The slot table g_links joins the two sides, so a Link
// belongs inside the body: stop_on_chip() empties the table.
constexpr uint32_t kImageEnd = 0x81900000;
// Indexed by if_index(). The send hook receives only a packet, so this table is how it finds the
// Link to record into.
Link *g_links[NETIF_SLOTS];

void reset_stack() {
    using namespace ipstack_internal;
    port_reset_for_tests();
    mbuf_reset_for_tests();
    pk_reset_for_tests();
    if_reset();
    init_reset_for_tests();
    ip4_reset_for_tests();
    ip6_reset_for_tests();
    ipstack_pending_reset();
    ip6_upper_pending_reset();
    rmnet_bam_testing_reset();
    dns_reset_for_tests();
    ping_reset_for_tests();
    for (Link *&l : g_links) l = nullptr;
}
}  // namespace

// Owns pkt and frees it on both paths, so everything kept in Sent has to be copied or computed
// before the final pk_free.
int link_capture(netbuf *pkt) {
    const int slot = if_index(pkt->net);
    Link *l = slot >= 0 ? g_links[slot] : nullptr;
    if (l == nullptr) {
        pk_free(pkt);
        return -1;
    }
    Sent s;
    s.buffers = 0;
    s.headroom = uint32_t(pkt->data - pkt->buf_start);
    for (netbuf *b = pkt; b != nullptr; b = b->next) {
        s.bytes.insert(s.bytes.end(), b->data, b->data + b->len);
        ++s.buffers;
    }
    l->sent.push_back(std::move(s));
    pk_free(pkt);
    return 0;
}

Link::Link(const char *ifname) {
    ifp_ = if_find(ifname);
    EXPECT_NE(ifp_, nullptr) << "no interface " << ifname;
    const int slot = if_index(ifp_);
    if (ifp_ == nullptr || slot < 0) return;
    saved_ = ifp_->pkt_send;
    ifp_->pkt_send = link_capture;
    g_links[slot] = this;
}

Link::~Link() {
    if (ifp_ == nullptr) return;
    ifp_->pkt_send = saved_;
    const int slot = if_index(ifp_);
    if (slot >= 0) g_links[slot] = nullptr;
}

bool Link::inject(const Bytes &frame, uint16_t link_type, const std::vector<size_t> &pieces) {
    if (ifp_ == nullptr) return false;
    std::vector<size_t> sizes = pieces;
    if (sizes.empty()) sizes.push_back(frame.size());
    netbuf *head = nullptr, *tail = nullptr;
    size_t at = 0;
    for (size_t n : sizes) {
        // Clamped to what is left: a 100-byte frame with pieces {60, 60} becomes buffers of 60 and
        // 40 bytes.
        n = std::min(n, frame.size() - at);
        netbuf *b = pk_alloc(uint32_t(n), 1);
        if (b == nullptr) {
            pk_free(head);
            return false;
        }
        if (n > 0) memcpy(b->data, frame.data() + at, n);
        b->len = uint32_t(n);
        at += n;
        if (head == nullptr) {
            head = b;
        } else {
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    }
    head->total_len = uint32_t(frame.size());
    head->net = ifp_;
    // Stored byte-swapped, in network order: 0x0800 is written as 0x0008.
    if (link_type != 0) head->type = __builtin_bswap16(link_type);
    // From here the chain belongs to the receive queue and must not be touched again.
    net_rcvdq_put(head);
    return true;
}

void wait_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

void settle() {
    // "netmain" runs at a higher priority than the test: a short sleep lets
    // it empty the queue; more only when the machine's tasks are busy
    for (int i = 0; i < 100; ++i) {
        wait_ms(1);
        if (net_rcvdq()->len == 0) {
            // An empty queue shows only that the last packet was taken off, so one more
            // millisecond is given for its handling.
            wait_ms(1);
            return;
        }
    }
    ADD_FAILURE() << "the receive queue did not drain";
}

uint32_t buffers_out() { return pk_buffers_out(); }

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat quickly. Seed 0
        // gives 0, then 211.
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

void set_stack_ticks(uint32_t ticks) {
    // Cleared first so that stack_ticks() below reads the clock without an earlier offset. With
    // 500 on the clock and 100 wanted, the offset is 100 - 500, which wraps in 32 bits and still
    // adds up to 100.
    ipstack_internal::g_tick_offset = 0;
    ipstack_internal::g_tick_offset = ticks - stack_ticks();
}

void start_on_chip(const Options &opts) {
    sim_tz::Settings s;
    s.failing_generator = opts.failing_random;
    // Set before the stack starts, so a failing generator is already in effect during start-up.
    sim_tz::set_settings(s);
    scm_testing_forget();
    ASSERT_EQ(scm_init(), 0);
    efs_pending_reset();
    ulog_testing_forget_all();
    dsm_init();
    sio_init();
    zvapi_dispatch_init();
    for (const auto &[path, content] : opts.files)
        ASSERT_GE(efs_put(path.c_str(), content.data(), uint32_t(content.size()), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0)
            << path;
    if (opts.start) {
        data_quillstackinit();
        wait_ms(1);
    } else {
        // Without start-up the locks are still created, for tests that call stack code directly.
        net_locks_create();
    }
}

void stop_on_chip() {
    // Back to defaults, so a failing generator does not carry over into the next test.
    sim_tz::set_settings(sim_tz::Settings{});
    reset_stack();
}

void run(const Options &opts, const std::function<void()> &body) {
    reset_stack();
    timer_test::with_timers([&] {
        kernel_boot_test::memory_map_up(kImageEnd);
        start_on_chip(opts);
        body();
        stop_on_chip();
    });
}

}  // namespace ipstack_test
