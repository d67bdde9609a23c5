// The benchmark on an in-process stack: its arithmetic and parameter checks
// as a table of cases, then tests between two demo tasks over the stack's
// loopback (TCP byte counts exact, UDP sequence statistics from a sender
// with gaps and an end marker, benchquit).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_internal.h"
#include "bench_testing.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "socket.h"
#include "zvcli.h"

namespace {

using ipstack_test::run;
using ipstack_test::wait_ms;

std::mutex g_out_lock;
std::string g_out;

void observe(const char *text, uint32_t length, void *) {
    std::lock_guard<std::mutex> held(g_out_lock);
    if (getenv("BENCH_TEST_TRACE") != nullptr) fwrite(text, 1, length, stderr);
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}
std::string out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    return g_out;
}
void clear_out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    g_out.clear();
}

using bench_testing::Words;

using work_fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

int32_t call(work_fn fn, const std::vector<std::string> &words, uint32_t app = 0) {
    Words w(words);
    const int32_t rc = fn(w.count(), w.data(), app);
    EXPECT_TRUE(w.all_released());
    return rc;
}

int32_t quit(const std::vector<std::string> &words) {
    Words w(words);
    return benchquit_command(w.count(), w.data());
}

std::vector<uint8_t> seq_datagram(uint32_t seq) {
    std::vector<uint8_t> d = {'U', 'D', 'P', 0, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
    return d;
}

std::vector<uint8_t> end_marker(uint32_t planned) {
    return {0xDD, 0xCC, 0xBB, 0xAA, uint8_t(planned), uint8_t(planned >> 8), uint8_t(planned >> 16),
            uint8_t(planned >> 24)};
}

// Each case runs its body with the output cleared and checks what it
// printed ("" : nothing at all).
struct Case {
    const char *what;
    std::function<void()> body;
    const char *printed;
};

void reset_state() { bench_testing::reset(); }

TEST(BenchStatistics, RatiosSequencesResultsMessagesAndParameterCounts) {
    bench_context ctx{};
    bench_udp_stats s{};
    const Case cases[] = {
        {"ratio 5/1000 per 10000", [] { EXPECT_EQ(bench_ratio(5, 1000, 10000), 50); }, ""},
        {"ratio of denominator 0", [] { EXPECT_EQ(bench_ratio(5, 0, 10000), 0); }, "warning, denominator=0\n"},
        {"ratio of base 0", [] { EXPECT_EQ(bench_ratio(5, 10, 0), 0); }, "warning, base=0 not supported\n"},
        {"ratio of numerator 0", [] { EXPECT_EQ(bench_ratio(0, 10, 10000), 0); }, ""},
        {"ratio of 429,496 is still exact", [] { EXPECT_EQ(bench_ratio(429496, 858992, 10000), 5000); }, ""},
        {"ratio whose scale is 65536, 0 in 16 bits, divides by nothing",
         [] { EXPECT_EQ(bench_ratio(1, 2, 65536), 32768); }, ""},
        {"1,000,000 bytes in 1000 ms",
         [&] {
             ctx = bench_context{};
             ctx.first = {10, 500};
             ctx.last = {11, 500};
             ctx.bytes = 1000000;
             bench_print_results(&ctx, BENCH_TCP_TX);
         },
         "\nResults for TCP Transmit test:\n\n\t976 KBytes 576 bytes (1000000 bytes) in 1 seconds 0 ms (1000 "
         "miliseconds)\n\n\t throughput 7812 Kbits/sec\n"},
        {"a later result without bytes repeats the saved one",
         [&] {
             ctx.bytes = 0;
             ctx.first = {20, 0};
             ctx.last = {25, 0};
             bench_print_results(&ctx, BENCH_UDP_RX);
         },
         "Results for UDP Receive test:\n\n\t976 KBytes 576 bytes (1000000 bytes) in 1 seconds 0 ms (1000 "
         "miliseconds)\n\n\t throughput 7812 Kbits/sec\n"},
        {"last before first",
         [&] {
             ctx.first = {20, 10};
             ctx.last = {20, 9};
             bench_print_results(&ctx, BENCH_TCP_RX);
         },
         "Error in calculating throughput.\n"},
        {"elapsed 0: throughput 0",
         [&] {
             ctx.first = ctx.last = {3, 3};
             ctx.bytes = 77;
             bench_print_results(&ctx, BENCH_SSL_RX);
         },
         "\t0 KBytes 77 bytes (77 bytes) in 0 seconds 0 ms (0 miliseconds)\n\n\t throughput 0 Kbits/sec\n"},
        {"2^54 bytes in under a second",
         [&] {
             ctx.first = {1, 0};
             ctx.last = {1, 500};
             ctx.bytes = uint64_t(1) << 54;
             bench_print_results(&ctx, BENCH_TCP_TX);
         },
         " throughput "},
        {"a 30 s test is not over at 30,000 ms but at 30,001",
         [&] {
             ctx = bench_context{};
             ctx.tx.duration = 30;
             ctx.first = {100, 0};
             ctx.last = {129, 999};
             EXPECT_EQ(bench_is_test_over(&ctx), 0);
             ctx.last = {130, 0};
             EXPECT_EQ(bench_is_test_over(&ctx), 0);
             ctx.last = {130, 1};
             EXPECT_EQ(bench_is_test_over(&ctx), 1);
         },
         ""},
        {"late sequence and the new last",
         [&] {
             bench_udp_stats_init(&s);
             auto d = seq_datagram(10);
             bench_udp_stats_update(&s, d.data(), 8);
             EXPECT_EQ(s.last_seq, 10);
             d = seq_datagram(5);
             bench_udp_stats_update(&s, d.data(), 8);
             EXPECT_EQ(s.late, 1u);
             EXPECT_EQ(s.last_seq, 10);
             d = seq_datagram(12);
             bench_udp_stats_update(&s, d.data(), 8);
             EXPECT_EQ(s.last_seq, 12);
             EXPECT_EQ(s.seq_packets, 3u);
         },
         ""},
        {"short and foreign datagrams are ignored",
         [&] {
             bench_udp_stats_init(&s);
             auto d = seq_datagram(1);
             bench_udp_stats_update(&s, d.data(), 7);
             d[3] = 'X';
             bench_udp_stats_update(&s, d.data(), 8);
             bench_udp_stats_update(&s, nullptr, 8);
             EXPECT_EQ(bench_udp_stats_started(&s), 0);
         },
         ""},
        {"end marker",
         [] {
             uint32_t planned = 0;
             auto m = end_marker(1234);
             EXPECT_EQ(bench_udp_end_marker(m.data(), 8, &planned), 1);
             EXPECT_EQ(planned, 1234u);
             EXPECT_EQ(bench_udp_end_marker(m.data(), 9, &planned), 0);
             m[0] = 0xDE;
             EXPECT_EQ(bench_udp_end_marker(m.data(), 8, &planned), 0);
         },
         ""},
        {"printing with a plan",
         [&] {
             bench_udp_stats_init(&s);
             for (uint32_t q : {1u, 2u, 4u, 3u}) {
                 auto d = seq_datagram(q);
                 bench_udp_stats_update(&s, d.data(), 8);
             }
             s.planned = 5;
             s.received = 4;
             bench_udp_stats_print(&s);
         },
         "udp pkts: plan=5 recvd=4 drop_ratio=2000/10000\nudp pkts of seq: recvd=4 less=1 less_ratio=2500/10000\n"},
        {"message of 21 bytes",
         [] {
             uint8_t b[21] = {};
             bench_build_message(b, 21, 0x01020304);
             const uint8_t want[21] = {1, 2, 3, 4};
             EXPECT_EQ(memcmp(b, want, 21), 0);
         },
         ""},
        {"message of 22 bytes",
         [] {
             uint8_t b[22] = {};
             bench_build_message(b, 22, 7);
             EXPECT_EQ(memcmp(b, "[START]\0\0\0\0\x07\0\0\0\x16[END]\0", 22), 0);
         },
         ""},
        {"message of 300 bytes carries the pattern",
         [] {
             std::vector<uint8_t> b(300);
             bench_build_message(b.data(), 300, 1);
             for (uint32_t i = 0; i < 278; ++i) ASSERT_EQ(b[16 + i], uint8_t(i)) << i;
             EXPECT_EQ(memcmp(&b[294], "[END]", 6), 0);
         },
         ""},
        {"message of 3 bytes stays zero",
         [] {
             uint8_t b[3] = {};
             bench_build_message(b, 3, 0xFFFFFFFF);
             EXPECT_EQ(b[0] | b[1] | b[2], 0);
         },
         ""},
        {"benchtx with 6 parameters",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "tcp", "500", "0", "5"}), 2); }, ""},
        {"benchtx with 11 parameters",
         [] {
             EXPECT_EQ(call(benchtx_command,
                            {"10.0.2.2", "5001", "tcp", "500", "0", "5", "0", "v4", "10.0.2.15", "1", "x"}),
                       2);
         },
         ""},
        {"benchtx with V4", [] {
             EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "tcp", "500", "0", "5", "0", "V4"}), 2);
         }, ""},
        {"benchtx of a bad IPv4 address",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.x", "5001", "tcp", "500", "0", "5", "0"}), 1); },
         "Incorrect IPv4 address 10.0.2.x\n"},
        {"benchtx of size 0",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "tcp", "0", "0", "5", "0"}), 1); },
         "Invalid message size for v4, allowed 65535\n"},
        {"benchtx of mode 2",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "tcp", "5", "2", "5", "0"}), 1); },
         "Invalid test mode, please enter 0 for duration test or 1 for packet test\n"},
        {"benchtx link-local without an interface",
         [] { EXPECT_EQ(call(benchtx_command, {"fe80::1", "5001", "udp", "5", "1", "5", "0", "v6"}), 1); },
         "Link local IPv6 address is used, must append %interface_name to the address\nFor example: "
         "fe80::a2ce:c8ff:fe03:68f4%wlan1 if you intend to talk over link local address on interface wlan1\n"},
        {"benchtx link-local of an unknown interface",
         [] { EXPECT_EQ(call(benchtx_command, {"fe80::1%nosuch9", "5001", "udp", "5", "1", "5", "0", "v6"}), 1); },
         "Failed to get scope id for the interface nosuch9\n"},
        {"benchtx header include without raw",
         [] {
             EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "tcp", "5", "1", "5", "0", "v4", "10.0.2.15", "1"}), 1);
         },
         "Invalid header include select, header_include is only for raw socket, please input 0 or 1\n"},
        {"benchtx raw without a source",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "200", "raw", "100", "1", "3", "0"}), 1); },
         "Tx address is necessary for 255 RAW socket test\n"},
        {"benchtx of an unknown protocol (the mark stays)",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "sctp", "5", "1", "5", "0"}), 1); },
         "Invalid protocol: sctp\n"},
        {"benchtx while the mark is set",
         [] { EXPECT_EQ(call(benchtx_command, {"10.0.2.2", "5001", "tcp", "5", "1", "5", "0"}), 1); },
         "Benchtx operation already running. \n"},
        {"benchquit without a word", [] { EXPECT_EQ(quit({}), 2); }, ""},
        {"benchquit tx clears the mark",
         [] {
             EXPECT_EQ(quit({"TX"}), 0);
             EXPECT_EQ(bench_apps[0].tx_running.load(), 0u);
             EXPECT_EQ(bench_apps[0].tx_stop.load(), 1);
         },
         ""},
        {"benchrx with 1 parameter", [] { EXPECT_EQ(call(benchrx_command, {"udp"}), 2); }, ""},
        {"benchrx with 10 parameters",
         [] { EXPECT_EQ(call(benchrx_command, {"raw", "1", "v4", "a", "1", "1", "a", "1", "1", "1"}), 2); }, ""},
        {"benchrx exclude size for udp",
         [] { EXPECT_EQ(call(benchrx_command, {"udp", "5001", "v4", "239.1.1.1", "10"}), 1); },
         "exclude_list_size, test_mode, server_address and header_include is only for RAW socket.\n"},
        {"benchrx raw of protocol 6",
         [] { EXPECT_EQ(call(benchrx_command, {"raw", "6", "v4", "10.0.0.1"}), 1); },
         "Invalide socket protocol number.\n"},
        {"benchrx raw without an address", [] { EXPECT_EQ(call(benchrx_command, {"raw", "200"}), 1); },
         "RAW socket must bind to local address.\n"},
        {"benchrx raw mode 2 of protocol 200",
         [] { EXPECT_EQ(call(benchrx_command, {"raw", "200", "v4", "10.0.0.1", "3", "2"}), 1); },
         "RAW socket test mode 2 only for socket protocol number is 255\n"},
        {"benchrx of an unknown protocol answers 0",
         [] { EXPECT_EQ(call(benchrx_command, {"sctp", "5001"}), 0); }, "Invalid protocol: sctp\n"},
        {"benchquit rx", [] { EXPECT_EQ(quit({"rx"}), 0); }, ""},
        {"benchrx ssl without a server",
         [] { EXPECT_EQ(call(benchrx_command, {"ssl", "5001"}), 1); },
         "ERROR: SSL server not stated (Use 'ssl start server' first).\n"},
    };
    run([&] {
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        for (const Case &c : cases) {
            clear_out();
            c.body();
            if (c.printed[0] == 0) EXPECT_EQ(out(), "") << c.what;
            else EXPECT_NE(out().find(c.printed), std::string::npos) << c.what << "\n" << out();
        }
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

// A work function on a task of its own, as on a demo application task.
struct Work {
    work_fn fn;
    Words words;
    uint32_t app;
    volatile bool done = false;
    int32_t rc = 99;
    Work(work_fn f, const std::vector<std::string> &w, uint32_t a) : fn(f), words(w), app(a) {}
};

// The work of each application's task.
Work *g_work[2];

template <int Slot>
void work_entry(void *) {
    Work *w = g_work[Slot];
    w->rc = w->fn(w->words.count(), w->words.data(), w->app);
    w->done = true;
}

void start(Work &w, const char *name) {
    g_work[w.app] = &w;
    zvrt_thread t = nullptr;
    ASSERT_EQ(osport_task_create(w.app == 0 ? work_entry<0> : work_entry<1>, 16384, name, 10, &t), 0);
}

bool wait_for(const std::function<bool()> &cond, uint32_t ms) {
    for (uint32_t waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        wait_ms(10);
    }
    return cond();
}

bool printed(const std::string &text) { return out().find(text) != std::string::npos; }

TEST(BenchLoopback, TcpCountsEveryByteAndUdpReportsTheSendersGaps) {
    run([] {
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        // TCP: 300 messages of 1,400 bytes, each byte counted on the far side
        Work rx(benchrx_command, {"tcp", "5201"}, 0);
        start(rx, "Multi Thread 0");
        ASSERT_TRUE(wait_for([] { return printed("\nWaiting\n"); }, 10000)) << out();
        Work tx(benchtx_command, {"127.0.0.1", "5201", "tcp", "1400", "1", "300", "0"}, 1);
        start(tx, "Multi Thread 1");
        ASSERT_TRUE(wait_for([&] { return bool(tx.done); }, 60000)) << out();
        EXPECT_EQ(tx.rc, 0);
        EXPECT_TRUE(printed("\nSent 300/300 messages, 420000 bytes to 127.0.0.1 5201\n")) << out();
        EXPECT_TRUE(printed("Results for TCP Transmit test:")) << out();
        ASSERT_TRUE(wait_for([] { return printed("\nReceived 420000 bytes from 127.0.0.1:"); }, 20000)) << out();
        EXPECT_TRUE(printed("Results for TCP Receive test:")) << out();
        // the receive test waits for the next connection until benchquit
        EXPECT_EQ(call(benchtx_command, {"127.0.0.1", "5201", "tcp", "14", "1", "1", "0"}, 1), 1);
        EXPECT_TRUE(printed("Benchtx operation already running. \n"));
        EXPECT_EQ(quit({"-app", "1", "tx", "-app", "0", "rx"}), 0);
        ASSERT_TRUE(wait_for([&] { return bool(rx.done); }, 10000)) << out();
        EXPECT_EQ(rx.rc, 0);
        EXPECT_TRUE(printed("**** IOT Throughput Test Completed ****\n")) << out();

        // UDP: sequence datagrams with gaps and one late, then the end marker
        clear_out();
        Work urx(benchrx_command, {"udp", "5202", "v4"}, 0);
        start(urx, "Multi Thread 0");
        ASSERT_TRUE(wait_for([] { return printed("Waiting\n"); }, 10000)) << out();
        const int32_t fd = zvapi_socket(2, 2, 0);
        ASSERT_GE(fd, 0);
        so_sockaddr_in to{};
        to.family = 2;
        to.port = uint16_t((5202 >> 8) | (5202 << 8 & 0xFF00));
        to.addr = __builtin_bswap32(0x7F000001);
        uint32_t sent = 0;
        for (uint32_t q : {0u, 1u, 2u, 4u, 5u, 3u, 7u, 8u, 9u}) {
            const auto d = seq_datagram(q);
            std::vector<uint8_t> big(d.begin(), d.end());
            big.resize(200, 0x5A);
            ASSERT_EQ(zvapi_sendto(fd, big.data(), int32_t(big.size()), 0, &to, 16), 200);
            ++sent;
            wait_ms(5);
        }
        const auto m = end_marker(10);
        ASSERT_EQ(zvapi_sendto(fd, m.data(), 8, 0, &to, 16), 8);
        zvapi_socketclose(fd);
        ASSERT_TRUE(wait_for([&] { return bool(urx.done); }, 20000)) << out();
        EXPECT_EQ(urx.rc, 0);
        EXPECT_TRUE(printed("last_time: sec=")) << out();
        EXPECT_TRUE(printed("Received 1800 bytes from 127.0.0.1:")) << out();
        EXPECT_TRUE(printed("udp pkts: plan=10 recvd=9 drop_ratio=1000/10000\n")) << out();
        EXPECT_TRUE(printed("udp pkts of seq: recvd=9 less=1 less_ratio=1111/10000\n")) << out();
        EXPECT_TRUE(printed("Results for UDP Receive test:")) << out();
        EXPECT_EQ(quit({"rx"}), 0);
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

TEST(BenchLoopback, AnEndMarkerBeforeAnySequenceDatagramPrintsNoStatistics) {
    run([] {
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        Work urx(benchrx_command, {"udp", "5203"}, 0);
        start(urx, "Multi Thread 0");
        ASSERT_TRUE(wait_for([] { return printed("Waiting\n"); }, 10000)) << out();
        const int32_t fd = zvapi_socket(2, 2, 0);
        so_sockaddr_in to{};
        to.family = 2;
        to.port = uint16_t((5203 >> 8) | (5203 << 8 & 0xFF00));
        to.addr = __builtin_bswap32(0x7F000001);
        const auto m = end_marker(4);
        ASSERT_EQ(zvapi_sendto(fd, m.data(), 8, 0, &to, 16), 8);
        zvapi_socketclose(fd);
        ASSERT_TRUE(wait_for([&] { return bool(urx.done); }, 20000)) << out();
        EXPECT_TRUE(printed("Received 0 bytes from 127.0.0.1:")) << out();
        EXPECT_FALSE(printed("udp pkts")) << out();
        EXPECT_EQ(quit({"rx"}), 0);
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

}  // namespace
