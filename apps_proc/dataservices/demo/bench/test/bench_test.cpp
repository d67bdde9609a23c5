// The benchmark on an in-process stack: its arithmetic and parameter checks
// as a table of cases, then tests between two demo tasks over the stack's
// loopback (TCP byte counts exact, UDP sequence statistics from a sender
// with gaps and an end marker, benchquit).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_internal.h"
#include "bench_testing.h"
#include "efs.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "net_text.h"
#include "sim_tap_link.h"
#include "tap_pump.h"
#include "socket.h"
#include "zvcli.h"
#include "zv_temp_dir.h"

namespace {

using ipstack_test::run;
using ipstack_test::wait_ms;

// Guards g_out: the commands print on tasks of their own while the test body searches the text.
std::mutex g_out_lock;
std::string g_out;

// Collects what the commands print. Carriage returns are dropped, so the expected texts need only
// line feeds. With BENCH_TEST_TRACE set, the raw text is also copied to stderr.
void observe(const char *text, uint32_t length, void *) {
    std::lock_guard<std::mutex> held(g_out_lock);
    if (getenv("BENCH_TEST_TRACE") != nullptr) fwrite(text, 1, length, stderr);
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}
std::string out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    // Returned as a copy made under the lock, so callers can search it while tasks go on printing.
    return g_out;
}
void clear_out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    g_out.clear();
}

using bench_testing::Words;

using work_fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

// Runs a command on the caller's own task and checks after every call that all its parameters were
// released, which covers the refusals as well as the successful runs.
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

// The 8 bytes bench_udp_stats_update looks for: the tag with its zero byte, then the sequence
// number with its lowest byte first.
std::vector<uint8_t> seq_datagram(uint32_t seq) {
    std::vector<uint8_t> d = {'U', 'D', 'P', 0, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
    return d;
}

// 0xAABBCCDD with its lowest byte first, then the planned count in the same order, as
// bench_udp_end_marker reads them.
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
    // ctx and s are shared by the cases below, and so is the benchmark's global state. Some cases
    // build on the one before, so the order of the table matters.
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
             // 976 * 1024 is 999,424, which leaves 576 bytes. The throughput of 7812.5 is cut to
             // 7812. This run also fills the saved figures that the next case prints.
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
             // No bytes over 5 seconds: the block shows the saved 1,000,000 bytes and 1000 ms, not
             // the 5000 ms of this run, but under its own title.
             ctx.bytes = 0;
             ctx.first = {20, 0};
             ctx.last = {25, 0};
             bench_print_results(&ctx, BENCH_UDP_RX);
         },
         "Results for UDP Receive test:\n\n\t976 KBytes 576 bytes (1000000 bytes) in 1 seconds 0 ms (1000 "
         "miliseconds)\n\n\t throughput 7812 Kbits/sec\n"},
        {"last before first",
         [&] {
             // One millisecond too early within the same second, so the comparison has to look at
             // the milliseconds too.
             ctx.first = {20, 10};
             ctx.last = {20, 9};
             bench_print_results(&ctx, BENCH_TCP_RX);
         },
         "Error in calculating throughput.\n"},
        {"elapsed 0: throughput 0",
         [&] {
             // An elapsed time of 0 skips both the division and the saved figures, so the run's
             // own 77 bytes are printed.
             ctx.first = ctx.last = {3, 3};
             ctx.bytes = 77;
             bench_print_results(&ctx, BENCH_SSL_RX);
         },
         "\t0 KBytes 77 bytes (77 bytes) in 0 seconds 0 ms (0 miliseconds)\n\n\t throughput 0 Kbits/sec\n"},
        {"2^54 bytes in under a second",
         [&] {
             // 2^54 is the first count beyond the 64-bit formula, and 500 ms is 0 whole seconds,
             // so the 128-bit branch is taken. The case checks only that a throughput line is
             // printed.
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
             // Only 29 whole seconds apart, so the comparison of seconds already answers. The two
             // later times pass it and are decided by the milliseconds, 30,000 and then 30,001.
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
             // 5 after 10 is 4091 modulo 4096, above 2048, so it is late and 10 stays the
             // reference. The 12 that follows is 2 ahead of 10.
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
             // One byte short of tag and number. The next call spoils the zero byte that belongs
             // to the tag, and the last passes no data at all; none of them may start the
             // statistics.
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
             // One byte more than a marker is ordinary data, even though the first 8 bytes match.
             EXPECT_EQ(bench_udp_end_marker(m.data(), 9, &planned), 0);
             m[0] = 0xDE;
             EXPECT_EQ(bench_udp_end_marker(m.data(), 8, &planned), 0);
         },
         ""},
        {"printing with a plan",
         [&] {
             bench_udp_stats_init(&s);
             // The 3 arrives after the 4 and is the one late packet of four: 2500 per 10000.
             for (uint32_t q : {1u, 2u, 4u, 3u}) {
                 auto d = seq_datagram(q);
                 bench_udp_stats_update(&s, d.data(), 8);
             }
             // Set by hand, because bench_udp_stats_update touches neither field. One packet
             // missing out of 5 gives 2000 per 10000.
             s.planned = 5;
             s.received = 4;
             bench_udp_stats_print(&s);
         },
         "udp pkts: plan=5 recvd=4 drop_ratio=2000/10000\nudp pkts of seq: recvd=4 less=1 less_ratio=2500/10000\n"},
        {"message of 21 bytes",
         [] {
             // One byte below the smallest framed message: only the number is written, highest
             // byte first, and the other 17 bytes stay 0.
             uint8_t b[21] = {};
             bench_build_message(b, 21, 0x01020304);
             const uint8_t want[21] = {1, 2, 3, 4};
             EXPECT_EQ(memcmp(b, want, 21), 0);
         },
         ""},
        {"message of 22 bytes",
         [] {
             // The smallest framed message. The pattern between size and end text has length 0,
             // and the size 22 shows up as 0x16.
             uint8_t b[22] = {};
             bench_build_message(b, 22, 7);
             EXPECT_EQ(memcmp(b, "[START]\0\0\0\0\x07\0\0\0\x16[END]\0", 22), 0);
         },
         ""},
        {"message of 300 bytes carries the pattern",
         [] {
             std::vector<uint8_t> b(300);
             bench_build_message(b.data(), 300, 1);
             // 300 - 22 = 278 pattern bytes from offset 16, wrapping to 0 after 255, and then the
             // end text at 294.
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
             // One parameter too many. A 2 comes back without any output, while the refusals that
             // return 1 print their reason.
             EXPECT_EQ(call(benchtx_command,
                            {"10.0.2.2", "5001", "tcp", "500", "0", "5", "0", "v4", "10.0.2.15", "1", "x"}),
                       2);
         },
         ""},
        {"benchtx with V4", [] {
             // The family word is taken in lower case only, whereas benchquit below accepts TX in
             // capitals.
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
             // Clears the mark that the sctp case left set and that the case before this one
             // needed. The stop flag is raised although no test is running.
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
        // Reset before and after the table, since marks, stop flags and saved state are global and
        // would reach the next test.
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        for (const Case &c : cases) {
            // Emptied for each case, so a match cannot come from the output of an earlier one.
            clear_out();
            c.body();
            // Silence is checked exactly; any other expectation only has to appear somewhere in
            // the output.
            if (c.printed[0] == 0) EXPECT_EQ(out(), "") << c.what;
            else EXPECT_NE(out().find(c.printed), std::string::npos) << c.what << "\n" << out();
        }
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

// A work function on a task of its own, as on a demo application task.
struct Work {
    // The task works on this object through a pointer, so a Work must stay alive until done is
    // true. The tests wait for that before they leave its scope.
    work_fn fn;
    Words words;
    uint32_t app;
    volatile bool done = false;
    int32_t rc = 99;
    Work(work_fn f, const std::vector<std::string> &w, uint32_t a) : fn(f), words(w), app(a) {}
};

// The work of each application's task.
Work *g_work[2];

// The entry function gets no argument from start, so the slot is fixed at compile time and the
// work is found through g_work.
template <int Slot>
void work_entry(void *) {
    Work *w = g_work[Slot];
    // The result is stored before done is raised, because the test reads rc as soon as it sees
    // done.
    w->rc = w->fn(w->words.count(), w->words.data(), w->app);
    w->done = true;
}

// w.app is used as the slot and must be 0 or 1. Starting another Work for the same application
// replaces the pointer, so the earlier one must have finished.
void start(Work &w, const char *name) {
    g_work[w.app] = &w;
    zvrt_thread t = nullptr;
    // A failed assertion returns from start only, not from the test; the caller's next wait then
    // times out.
    ASSERT_EQ(osport_task_create(w.app == 0 ? work_entry<0> : work_entry<1>, 16384, name, 10, &t), 0);
}

// Polls every 10 ms and looks once more after the last wait, so a condition that becomes true at
// the very end still counts.
bool wait_for(const std::function<bool()> &cond, uint32_t ms) {
    for (uint32_t waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        wait_ms(10);
    }
    return cond();
}

// Searches everything printed since the last clear_out, by either application.
bool printed(const std::string &text) { return out().find(text) != std::string::npos; }

TEST(BenchLoopback, TcpCountsEveryByteAndUdpReportsTheSendersGaps) {
    run([] {
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        // TCP: 300 messages of 1,400 bytes, each byte counted on the far side
        Work rx(benchrx_command, {"tcp", "5201"}, 0);
        start(rx, "Multi Thread 0");
        // The receiver must be listening before the sender connects, or the connect would fail.
        ASSERT_TRUE(wait_for([] { return printed("\nWaiting\n"); }, 10000)) << out();
        // In order: address, port, protocol, message size, mode 1 for a packet test, 300 messages
        // and no delay. 300 * 1400 gives the 420,000 bytes expected on both sides.
        Work tx(benchtx_command, {"127.0.0.1", "5201", "tcp", "1400", "1", "300", "0"}, 1);
        start(tx, "Multi Thread 1");
        ASSERT_TRUE(wait_for([&] { return bool(tx.done); }, 60000)) << out();
        EXPECT_EQ(tx.rc, 0);
        // Equal numbers of messages and calls mean that no send was short or failed.
        EXPECT_TRUE(printed("\nSent 300/300 messages, 420000 bytes to 127.0.0.1 5201\n")) << out();
        EXPECT_TRUE(printed("Results for TCP Transmit test:")) << out();
        // The sender's port is not fixed, so the expected text stops at the colon.
        ASSERT_TRUE(wait_for([] { return printed("\nReceived 420000 bytes from 127.0.0.1:"); }, 20000)) << out();
        EXPECT_TRUE(printed("Results for TCP Receive test:")) << out();
        // the receive test waits for the next connection until benchquit
        EXPECT_EQ(call(benchtx_command, {"127.0.0.1", "5201", "tcp", "14", "1", "1", "0"}, 1), 1);
        EXPECT_TRUE(printed("Benchtx operation already running. \n"));
        // One command serves both applications: each -app chooses the application for the words
        // after it.
        EXPECT_EQ(quit({"-app", "1", "tx", "-app", "0", "rx"}), 0);
        ASSERT_TRUE(wait_for([&] { return bool(rx.done); }, 10000)) << out();
        EXPECT_EQ(rx.rc, 0);
        EXPECT_TRUE(printed("**** IOT Throughput Test Completed ****\n")) << out();

        // UDP: sequence datagrams with gaps and one late, then the end marker
        clear_out();
        Work urx(benchrx_command, {"udp", "5202", "v4"}, 0);
        start(urx, "Multi Thread 0");
        ASSERT_TRUE(wait_for([] { return printed("Waiting\n"); }, 10000)) << out();
        // The test sends these datagrams itself, because benchtx numbers its messages without gaps
        // and in another layout.
        const int32_t fd = zvapi_socket(2, 2, 0);
        ASSERT_GE(fd, 0);
        so_sockaddr_in to{};
        to.family = 2;
        // The port with its two bytes exchanged: 5202 is 0x1452 and becomes 0x5214.
        to.port = uint16_t((5202 >> 8) | (5202 << 8 & 0xFF00));
        to.addr = __builtin_bswap32(0x7F000001);
        uint32_t sent = 0;
        // Nine datagrams of the planned ten. The 6 is never sent, and the 3 comes after the 5,
        // which is 4094 modulo 4096 and therefore late. One late of nine gives 1111 per 10000.
        for (uint32_t q : {0u, 1u, 2u, 4u, 5u, 3u, 7u, 8u, 9u}) {
            const auto d = seq_datagram(q);
            std::vector<uint8_t> big(d.begin(), d.end());
            // The statistics read only the first 8 bytes; the padding makes the byte count 9 * 200
            // = 1800.
            big.resize(200, 0x5A);
            ASSERT_EQ(zvapi_sendto(fd, big.data(), int32_t(big.size()), 0, &to, 16), 200);
            ++sent;
            // A short gap keeps the receive queue small. The exact counts below need every
            // datagram to arrive.
            wait_ms(5);
        }
        // Announces ten packets where nine were sent, so the drop ratio is 1 of 10, or 1000 per
        // 10000.
        const auto m = end_marker(10);
        ASSERT_EQ(zvapi_sendto(fd, m.data(), 8, 0, &to, 16), 8);
        zvapi_socketclose(fd);
        // The marker ends the receive test by itself; benchquit is not needed for that.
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
        // The marker announces 4 packets, but no sequence datagram came first, so the statistics
        // never started.
        const auto m = end_marker(4);
        ASSERT_EQ(zvapi_sendto(fd, m.data(), 8, 0, &to, 16), 8);
        zvapi_socketclose(fd);
        ASSERT_TRUE(wait_for([&] { return bool(urx.done); }, 20000)) << out();
        // The marker's own 8 bytes are not part of the received count.
        EXPECT_TRUE(printed("Received 0 bytes from 127.0.0.1:")) << out();
        EXPECT_FALSE(printed("udp pkts")) << out();
        EXPECT_EQ(quit({"rx"}), 0);
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

// ---- raw packets and exclude lists ----------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Gives the address in network order. A return of 0 means success here, unlike the 1 of the POSIX
// function of that name.
uint32_t addr4(const char *text) {
    uint32_t a = 0;
    EXPECT_EQ(ipstack::inet_pton(2, text, &a), 0) << text;
    return a;
}

// The raw packet a transmit context builds, or nothing when it refuses.
Bytes built(bool is6, uint32_t size, uint32_t hdr_incl) {
    bench_context ctx{};
    ctx.tx.size = size;
    ctx.tx.port = 200;
    ctx.tx.source4 = addr4("192.168.225.1");
    ctx.tx.remote4 = addr4("192.168.225.2");
    ipstack::inet_pton(3, "fe80::1", ctx.tx.source6);
    ipstack::inet_pton(3, "fe80::2", ctx.tx.remote6);
    Bytes buf(size + 16, 0xAB);   // bytes past the size show a write beyond it
    // The context only borrows the vector's memory, which is released when this function returns.
    ctx.buffer = buf.data();
    const int32_t n = is6 ? bench_build_raw_ipv6(&ctx, hdr_incl, 0) : bench_build_raw_ipv4(&ctx, hdr_incl, 0);
    // Checked before the refusal is looked at, so a refused size must not have touched the guard
    // bytes either.
    for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAB) << "written past the message at " << i;
    if (n < 0) return {};
    // An accepted packet fills the requested size exactly.
    EXPECT_EQ(n, int32_t(size));
    return Bytes(buf.begin(), buf.begin() + n);
}

// Reads a header field in network order, highest byte first.
uint16_t be16(const Bytes &b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
// True when nothing is left from the given offset, as for a packet that is all header.
bool all_of(const Bytes &b, size_t from, uint8_t c) {
    for (size_t i = from; i < b.size(); ++i)
        if (b[i] != c) return false;
    return true;
}

TEST(BenchRaw, PacketLayoutsAndSizesBelowTheHeaderAreRefused) {
    // with the header: IPv4 total length, UDP length size - 20, the rest "T"
    Bytes p = built(false, 100, 1);
    ASSERT_EQ(p.size(), 100u);
    // Version 4 and a header of five 32-bit words, so the UDP header starts at byte 20.
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[1], 0x10);
    EXPECT_EQ(be16(p, 2), 100);
    EXPECT_EQ(be16(p, 4), 0x56CE);
    EXPECT_EQ(p[8], 255);
    EXPECT_EQ(p[9], 200);
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{192, 168, 225, 1, 192, 168, 225, 2}));
    EXPECT_EQ(be16(p, 20), 5001);
    // This 80 is the UDP destination port. The 80 in the next field is the UDP length, 100 - 20,
    // and only matches it by the choice of size.
    EXPECT_EQ(be16(p, 22), 80);
    EXPECT_EQ(be16(p, 24), 80);
    // 20 bytes of IPv4 header and 8 of UDP header come before the text.
    EXPECT_TRUE(all_of(p, 28, 'T'));
    // without: a UDP header of length size, 92 "T"
    p = built(false, 100, 0);
    ASSERT_EQ(p.size(), 100u);
    EXPECT_EQ(be16(p, 0), 5001);
    // The UDP length counts its own 8-byte header, so it equals the whole size here.
    EXPECT_EQ(be16(p, 4), 100);
    EXPECT_TRUE(all_of(p, 8, 'T'));
    // IPv6 with the header: payload size - 40, next header, hop limit 7
    p = built(true, 100, 1);
    ASSERT_EQ(p.size(), 100u);
    EXPECT_EQ(p[0], 0x60);
    // The IPv6 payload length leaves out the 40-byte header: 100 - 40 = 60. The UDP length at byte
    // 44 is the same 60.
    EXPECT_EQ(be16(p, 4), 60);
    EXPECT_EQ(p[6], 200);
    EXPECT_EQ(p[7], 7);
    // The last byte of the source address fe80::1, which fills bytes 8 to 23. The destination
    // fe80::2 ends at byte 39.
    EXPECT_EQ(p[23], 1);
    EXPECT_EQ(p[39], 2);
    EXPECT_EQ(be16(p, 44), 60);
    EXPECT_TRUE(all_of(p, 48, 'T'));
    // each header exactly fits; one byte less is refused and nothing written
    const struct {
        // The last column is the smallest size: 20 + 8 for IPv4, 40 + 8 for IPv6, and 8 when only
        // the UDP header is built.
        bool is6;
        uint32_t hdr_incl, header;
    } sizes[] = {{false, 1, 28}, {false, 0, 8}, {true, 1, 48}, {true, 0, 8}};
    for (const auto &c : sizes) {
        EXPECT_EQ(built(c.is6, c.header, c.hdr_incl).size(), c.header) << c.is6 << " " << c.hdr_incl;
        EXPECT_TRUE(built(c.is6, c.header - 1, c.hdr_incl).empty()) << c.is6 << " " << c.hdr_incl;
        // The limit the builders keep must be the one bench_raw_header_bytes reports.
        EXPECT_EQ(bench_raw_header_bytes(c.is6, c.hdr_incl), int32_t(c.header));
    }
    // the command refuses them with its usage, before any socket
    run([] {
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        // The fourth word is the size: 27, 7 and 47 are one below the limits 28, 8 and 48, and -5
        // must not pass as a huge unsigned number.
        const std::vector<std::vector<std::string>> small = {
            {"10.0.2.2", "200", "raw", "27", "1", "3", "0", "v4", "10.0.2.15", "1"},
            {"10.0.2.2", "200", "raw", "7", "1", "3", "0", "v4", "10.0.2.15", "0"},
            {"10.0.2.2", "200", "raw", "-5", "1", "3", "0", "v4", "10.0.2.15"},
            {"fec0::2", "200", "raw", "47", "1", "3", "0", "v6", "fec0::15", "1"},
        };
        for (const auto &words : small) {
            clear_out();
            EXPECT_EQ(call(benchtx_command, words), 2) << words[3];
            // The banner must be missing, which shows that the refusal came before the transmit
            // test began.
            EXPECT_FALSE(printed("RAW TX")) << out();
        }
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

TEST(BenchRaw, ExcludeListsBuiltLocallyOrFromTheFileSetAndReadBack) {
    ipstack_test::Options opts;
    // Six addresses, one with a carriage return at its line end and one equal to the server used
    // below, so the file covers both the trimming and the skipping.
    opts.files["/datatx/ipv4_exclude_list"] = "10.0.0.1\n10.0.0.2\r\n10.0.0.254\n10.0.0.3\n10.0.0.4\n10.0.0.5\n";
    run(opts, [] {
        zvcli_output_observer_set(observe, nullptr);
        bench_context ctx{};
        // One raw socket serves all the cases, because the exclude list belongs to the socket and
        // is read back from it later.
        ctx.main_sock = zvapi_socket(2, 3, 255);
        ASSERT_GE(ctx.main_sock, 0);
        ctx.data_sock = -1;
        const uint32_t server = addr4("10.0.0.254");
        const Case cases[] = {
            {"3 made locally, server left out, in full",
             [&] { EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 3, 1, 0, 0, 0), 0); },
             "Build exclude list locally, to not include server address:\n > End.\n    To set exclude list: > "
             "10.0.1.1 > 10.0.1.0 > 10.0.0.255\n > list end, total length 3.\n"},
            {"the stack's copy read back, short form",
             [&] { EXPECT_EQ(bench_get_ipv4_exclude_list(&ctx, 0, 0), 0); },
             "    Geted exclude list: > 10.0.0.255 > ...... > 10.0.1.1 > list end, total length 3.\n"},
            {"server let in: it comes first",
             [&] { EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 2, 0, 1, 0, 0), 0); },
             "    To set exclude list: > 10.0.0.255 > 10.0.0.254 > list end, total length 2.\n"},
            {"from the file, the server skipped, a line end after the 4th",
             [&] { EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 0, 1, 0, 1, 0), 0); },
             "Build exclude list from config file, to not include server address:\n > 10.0.0.1 > 10.0.0.2 > same as "
             "server address, skip it > 10.0.0.3 > 10.0.0.4\n > 10.0.0.5 > End.\n    To set exclude list: > 10.0.0.5 > "
             "10.0.0.4 > 10.0.0.3\n > 10.0.0.2 > 10.0.0.1 > list end, total length 5.\n"},
            {"from the file, the server added",
             [&] { EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, addr4("10.9.9.9"), 0, 0, 1, 1, 0), 0); },
             " > To include server address, add it > End.\n    To set exclude list: > 10.9.9.9 > ...... > 10.0.0.1 "
             "> list end, total length 7.\n"},
            {"one address, short form",
             [&] {
                 // Leaves a list of one entry on the socket, which the next case expects to find
                 // unchanged.
                 EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 1, 0, 0, 0, 0), 0);
             },
             "    To set exclude list: > 10.0.0.255 > list end, total length 1.\n"},
            {"the all-zero address is refused by the stack, the old list stays",
             [&] {
                 EXPECT_NE(bench_set_ipv4_exclude_list(&ctx, 0, 5, 0, 1, 0, 0), 0);
                 EXPECT_EQ(bench_get_ipv4_exclude_list(&ctx, 0, 0), 0);
             },
             "    Geted exclude list: > 10.0.0.255 > list end, total length 1.\n"},
            {"a line that is not an address: 3, nothing set",
             [&] {
                 // The bad line stands between two good ones, so a valid start must not lead to a
                 // partly set list.
                 const std::string bad = "10.0.0.7\nnot-an-address\n10.0.0.8\n";
                 ASSERT_EQ(efs_write_file("/datatx/ipv4_exclude_list", bad.data(), uint32_t(bad.size())), 0);
                 EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 0, 0, 0, 1, 0), 3);
             },
             "\nIncorrect IPv4 address not-an-address\n > End.\n"},
            {"no file: 2",
             [&] {
                 // Removes the file that the earlier cases read, so any case that needs it has to
                 // come before this one.
                 ASSERT_EQ(efs_unlink("/datatx/ipv4_exclude_list"), 0);
                 EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 0, 0, 0, 1, 0), 2);
             },
             "Not find exclude list configure file\n"},
            {"an empty list empties the stack's",
             [&] {
                 // A count of 0 without the file makes an empty list, which replaces the one on
                 // the socket; the read-back then shows length 0.
                 EXPECT_EQ(bench_set_ipv4_exclude_list(&ctx, server, 0, 0, 0, 0, 0), 0);
                 EXPECT_EQ(bench_get_ipv4_exclude_list(&ctx, 0, 0), 0);
             },
             "    Geted exclude list: > list end, total length 0.\n"},
            {"null raw data", [] { process_raw_ip_rx_data(nullptr, 0); },
             "process_raw_ip_rx_data in\nNull RAW IP DATA received from the stack\n"},
            {"raw data in hex",
             [] {
                 // Each byte becomes two lower-case digits, and the zero byte must keep both of
                 // its own.
                 const uint8_t d[] = {0x45, 0x00, 0xab};
                 process_raw_ip_rx_data(d, 3);
             },
             "RAW IP DATA received from the stack, it is: 4500ab\n"},
        };
        for (const Case &c : cases) {
            clear_out();
            c.body();
            EXPECT_NE(out().find(c.printed), std::string::npos) << c.what << "\n" << out();
        }
        EXPECT_EQ(zvapi_socketclose(ctx.main_sock), 0);
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

// The error check of the receive test prints its five steps and ends
// without a receive period.
TEST(BenchRaw, ReceiveModeZeroPrintsItsFiveStepsAndEnds) {
    run([] {
        reset_state();
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        Work rx(benchrx_command, {"raw", "200", "v4", "127.0.0.1", "3", "0"}, 0);
        start(rx, "Multi Thread 0");
        // No benchquit is sent: in mode 0 the command has to end by itself.
        ASSERT_TRUE(wait_for([&] { return bool(rx.done); }, 30000)) << out();
        EXPECT_EQ(rx.rc, 0);
        const char *steps[] = {
            " RAW RX Test\n", "Test mode is 0\n",
            "Main RAW socket: protocol number is 200, will bind to addr 100007f, but not bind yet\n",
            "Step 1: set and get exclude list with normal address:\n", "Step 2: set invalid address:\n",
            "Step 3: set empty exclude list:\n", "    Before set:\n", "    After set:\n",
            "Step 4: before bind, call socket function:\n", "    Call zvapi_fd_set() result ",
            "    Call zvapi_send_to() result ", "    Call zvapi_recv_from() result ",
            "Step 5: Two RAW socket coexist:\n",
            "    Main RAW socket binded to 100007f\n", "    1. Coexist with 255_RAW_Socket:\n",
            "        2nd RAW socket: protocol number is 255\n", "    2. Coexist with !255_RAW_Socket:\n",
            "        2nd RAW socket: protocol number is 112\n", "        2nd RAW socket call close, result 0\n",
            "**** IOT Throughput Test Completed ****\n"};
        size_t at = 0;
        for (const char *s : steps) {
            // Each search begins where the previous text was found, so the loop checks the order
            // as well as the presence.
            const size_t found = out().find(s, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << out();
            at = found;
        }
        EXPECT_FALSE(printed("Waiting\n")) << out();
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
}

// ---- raw packets against Linux in a network namespace ----------------------------------------------

// The IPv4 packets of protocol proto in a capture file tcpdump wrote
// (Ethernet frames, either byte order of the file's header).
std::vector<Bytes> captured(const std::string &path, uint8_t proto) {
    std::vector<Bytes> packets;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return packets;
    Bytes all;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) all.insert(all.end(), chunk, chunk + n);
    fclose(f);
    // A capture file starts with a 24-byte header; anything shorter holds no packets.
    if (all.size() < 24) return packets;
    const bool swapped = all[0] == 0xA1;   // written big-endian
    // Reads through memcpy because records can start at any offset, and swaps when the file's byte
    // order differs from that of a little-endian host.
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, &all[at], 4);
        return swapped ? __builtin_bswap32(v) : v;
    };
    for (size_t at = 24; at + 16 <= all.size();) {
        // Each record has a 16-byte header with the captured length at offset 8, followed by the
        // frame.
        const uint32_t len = u32(at + 8);
        // A record cut off at the end of the file stops the loop, and the complete packets before
        // it are kept.
        if (at + 16 + len > all.size()) break;
        const Bytes frame(all.begin() + long(at) + 16, all.begin() + long(at + 16 + len));
        // 34 bytes are the 14 of the Ethernet header and 20 of IPv4. Type 0x0800 marks IPv4, and
        // its protocol field, byte 9 of that header, is byte 23 of the frame. The Ethernet header
        // is left out of the stored packet.
        if (frame.size() >= 34 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == proto)
            packets.emplace_back(frame.begin() + 14, frame.end());
        at += 16 + len;
    }
    return packets;
}

// Looks at the first 4095 bytes only, which is enough for the start message it is used for. A file
// that does not exist yet counts as not having the text.
bool file_has(const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char buf[4096] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf, n).find(text) != std::string::npos;
}

// A program started in the namespace in the background, ended by its id.
struct Background {
    pid_t pid = -1;
    Background(sim_tap::TapLink &tap, const std::string &command) {
        std::string out;
        // The shell prints the id of the command it put in the background. If the run fails, pid
        // stays -1 and the test stops at its check.
        if (tap.run(command + " & echo $!", &out) == 0) pid = pid_t(atoi(out.c_str()));
    }
    // Asks it to end and waits (it is not our child) until it has.
    void end() {
        // Makes a second call harmless, and keeps kill from getting 0 or a negative id, which
        // would address a whole group of processes.
        if (pid <= 0) return;
        // An interrupt lets tcpdump finish its capture file before it exits.
        kill(pid, SIGINT);
        // Signal 0 only asks whether the process still exists; the wait is limited to 500 * 10 ms,
        // or 5 seconds.
        for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) usleep(10000);
        pid = -1;
    }
    // Also ends the program when a failed assertion leaves the test early.
    ~Background() { end(); }
};

// The stack's "ecm5" (192.168.225.1) and the namespace (192.168.225.2):
// raw packets of protocol 200 as tcpdump sees them, and packets scapy
// sends to a capture socket whose exclude list holds 192.168.225.3-5.
TEST(BenchRawLinux, TcpdumpSeesTheRawPacketsAndScapysPacketsPassTheExcludeList) {
    if (!sim_tap::TapLink::privileged())
        GTEST_SKIP() << "needs root: the test makes a network namespace holding a TAP device";
    sim_tap::TapLink tap;
    ASSERT_TRUE(tap.ok()) << tap.why();
    ASSERT_EQ(tap.run("ip addr add 192.168.225.2/24 dev " + tap.dev()), 0);
    // Declared before tcpdump, so the directory is destroyed after the program that writes into it
    // has ended.
    const ZvTempDir dir("bench_raw");
    ASSERT_FALSE(dir.path().empty());
    const std::string pcap = dir.path() + "/raw.pcap", log = dir.path() + "/tcpdump.log";
    // Only packets from the stack's address are captured, so Linux's answers and scapy's packets
    // do not change the count of 3.
    const std::string filter = "'ip proto 200 and src host 192.168.225.1'";
    // -U writes each packet out as it is captured, and the log receives the message the test waits
    // for.
    Background tcpdump(tap, "tcpdump -i " + tap.dev() + " -n -U -w " + pcap + " " + filter + " >" + log + " 2>&1");
    ASSERT_GT(tcpdump.pid, 0);
    // Waits up to 10 seconds for the capture to be open; packets sent earlier would be missing
    // from the file.
    for (int i = 0; i < 1000 && !file_has(log, "listening on"); ++i) usleep(10000);
    ASSERT_TRUE(file_has(log, "listening on")) << "tcpdump did not start";
    run([&] {
        reset_state();
        ipstack_test::Link link("ecm5");
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        Work tx(benchtx_command, {"192.168.225.2", "200", "raw", "100", "1", "3", "0", "v4", "192.168.225.1", "1"}, 0);
        start(tx, "Multi Thread 0");
        // The pump carries frames between the stack's link and the TAP device while it waits. A
        // plain wait_for would leave the packets where they are.
        ASSERT_TRUE(tap_pump::pump(link, tap, [&] { return bool(tx.done); }, 60000)) << out();
        EXPECT_EQ(tx.rc, 0);
        EXPECT_TRUE(printed("IOT RAW TX Test\n")) << out();
        EXPECT_TRUE(printed("\nSent 3 packets, 300 bytes to 192.168.225.2 200 (0)\n")) << out();
        EXPECT_TRUE(printed("**** IOT Throughput Test Completed ****\n")) << out();
        // Linux's answers to them (protocol unreachable) pass before the receive test
        tap_pump::pump(link, tap, [] { return false; }, 500);

        // receive: scapy sends from an excluded address, then from the server
        clear_out();
        // Protocol 255, an exclude list of 3, mode 1 and the server 192.168.225.2. The list is
        // built from the addresses after the server, which gives .3 to .5.
        Work rx(benchrx_command, {"raw", "255", "v4", "192.168.225.1", "3", "1", "192.168.225.2"}, 1);
        start(rx, "Multi Thread 1");
        ASSERT_TRUE(tap_pump::pump(link, tap, [] { return printed("Waiting\n"); }, 20000)) << out();
        EXPECT_TRUE(printed("Init exclude list to not include server address 2e1a8c0.\n")) << out();
        EXPECT_TRUE(printed("    Geted exclude list: > 192.168.225.3 > ...... > 192.168.225.5 > list end, total length "
                            "3.\n"))
            << out();
        // -2 stands for a command that is still running; the pump below waits for it to change.
        std::atomic<int> status{-2};
        std::string said;
        // scapy runs on a thread of its own because this one has to keep pumping, or its packets
        // would never reach the stack.
        std::thread scapy([&] {
            status = tap.run("/usr/bin/python3 -c \"from scapy.all import IP, Raw, send; "
                             "send(IP(src='192.168.225.3', dst='192.168.225.1', proto=200)/Raw(b'excluded'), "
                             "verbose=0); "
                             "send(IP(src='192.168.225.2', dst='192.168.225.1', proto=200)/Raw(b'zv-raw'), "
                             "verbose=0)\"",
                             &said);
        });
        // The accepted packet is sent second, so once it is printed, the excluded one has already
        // had its chance to appear.
        const bool got = tap_pump::pump(link, tap, [] { return printed("from address 2e1a8c0\n"); }, 60000);
        tap_pump::pump(link, tap, [&] { return status != -2; }, 60000);
        // Joined before the next fatal assertion: leaving the scope with a thread that can still
        // be joined would end the whole program.
        scapy.join();
        EXPECT_EQ(status, 0) << said;
        ASSERT_TRUE(got) << out();
        // the whole packet, header and all ("zv-raw" is 7a762d726177)
        EXPECT_TRUE(printed("RAW IP DATA received from the stack, it is: 45")) << out();
        EXPECT_TRUE(printed("7a762d726177\n")) << out();
        EXPECT_FALSE(printed("3e1a8c0")) << "an excluded sender came through\n" << out();
        EXPECT_EQ(quit({"-app", "1", "rx"}), 0);
        ASSERT_TRUE(tap_pump::pump(link, tap, [&] { return bool(rx.done); }, 20000)) << out();
        // Exactly one of scapy's two packets was counted.
        EXPECT_TRUE(printed("Received 1 packets, from 192.168.225.2:")) << out();
        zvcli_output_observer_set(nullptr, nullptr);
        reset_state();
    });
    // Ended before the file is read, so that the capture is complete.
    tcpdump.end();
    const std::vector<Bytes> seen = captured(pcap, 200);
    ASSERT_EQ(seen.size(), 3u) << "tcpdump saw " << seen.size() << " packets of protocol 200";
    for (const Bytes &p : seen) {
        // The stored packets start at the IPv4 header, so the size is that of the message given to
        // benchtx.
        ASSERT_EQ(p.size(), 100u);
        EXPECT_EQ(be16(p, 2), 100) << "IPv4 total length";
        EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), (Bytes{192, 168, 225, 1}));
        EXPECT_EQ(be16(p, 20), 5001);
        EXPECT_EQ(be16(p, 22), 80);
        EXPECT_EQ(be16(p, 24), 80) << "UDP length";
        // 100 bytes less the 28 of both headers leave the 72 of text.
        EXPECT_TRUE(all_of(p, 28, 'T')) << "72 bytes of T";
    }
}

}  // namespace
