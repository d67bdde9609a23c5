// Lite ports, the tasks and the interrupts, with the modem's SMD side in
// this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_kernel.h"
#include "smd.h"
#include "smd_lite.h"
#include "smd_test_chip.h"

namespace {

using smd_test::Env;
using smd_test::wait_until;
using testing::ExitedWithCode;

// The callback data of a lite port. cb appends each event in arrival order, so has() tells whether
// an event came at any time since seen was last cleared, not whether it is the latest.
struct LiteEvents {
    std::vector<int> seen;
    static void cb(void *data, smd_lite_event_type ev) { static_cast<LiteEvents *>(data)->seen.push_back(ev); }
    bool has(int ev) const {
        for (int e : seen)
            if (e == ev) return true;
        return false;
    }
};

// A lite port opened against the modem's side of the same name.
struct Opened {
    int index = -1;
    smd_lite_port_handle port = nullptr;
    LiteEvents ev;
};

// Opens the modem's side first, then this side, and returns once the OPEN event has come, so a
// test can move data straight away. The port is given the address of o.ev, so o has to stay in
// place for as long as events can arrive.
void open_both(Env &env, Opened &o, const char *name, modem_smd::Mode mode, uint32_t options = 0) {
    modem_smd::ChannelOptions fo;
    fo.mode = mode;
    o.index = env.far.open(name, fo);
    ASSERT_GE(o.index, 1);
    o.port = smd_lite_open(name, SMD_APPS_MODEM, options, 0, LiteEvents::cb, &o.ev);
    ASSERT_NE(o.port, nullptr);
    ASSERT_TRUE(wait_until([&] { return o.ev.has(SMD_EVENT_OPEN); }));
}

TEST(SmdLiteTest, APacketFitsUpToTheFifoLessItsHeaderAndTheFreeWord) {
    smd_test::run([](Env &env) {
        Opened o;
        open_both(env, o, "LITE", modem_smd::Mode::sink);
        // The modem stops reading, so what is written stays in the FIFO and the full state below
        // holds until reading is turned on again.
        env.far.set_reading(o.index, false);
        constexpr uint32_t kFifo = 8192;
        // Of the 8192 bytes, 4 are the word kept free and 20 the packet header, which leaves 8168
        // for the payload.
        EXPECT_EQ(smd_lite_write_space(o.port), int32_t(kFifo - 4 - 20));
        std::vector<uint8_t> big(kFifo, 0x5A);
        // 8169 bytes is one more than an empty FIFO can take, so the answer is -1. The 0 further
        // down means something else: the packet is acceptable but has no room yet.
        EXPECT_EQ(smd_lite_write(o.port, kFifo - 23, big.data()), -1);
        EXPECT_EQ(smd_lite_write(o.port, kFifo - 24, big.data()), int32_t(kFifo - 24));
        // Full now: a small packet waits for room.
        EXPECT_EQ(smd_lite_write(o.port, 1, big.data()), 0);
        env.far.set_reading(o.index, true);
        // The write that returned 0 queued nothing. The WRITE event says there is room again, and
        // the caller has to repeat the write itself.
        ASSERT_TRUE(wait_until([&] { return o.ev.has(SMD_EVENT_WRITE); }));
        EXPECT_EQ(smd_lite_write(o.port, 1, big.data()), 1);
    });
}

// Packet mode keeps packet borders: a read of 10 takes "abcdefghij" from the 30-byte packet and
// the other 20 bytes are lost, so the next read returns the 5 bytes of "next!" and the one after
// that returns 0.
TEST(SmdLiteTest, AShortReadTruncatesThePacketAndTheNextReadStartsTheNext) {
    smd_test::run([](Env &env) {
        Opened o;
        open_both(env, o, "LITE", modem_smd::Mode::source);
        std::string first(30, '\0'), second = "next!";
        for (size_t i = 0; i < first.size(); ++i) first[i] = char('a' + i % 26);
        ASSERT_TRUE(env.far.send_packet(o.index, first.data(), first.size()));
        ASSERT_TRUE(env.far.send_packet(o.index, second.data(), second.size()));
        ASSERT_TRUE(wait_until([&] { return o.ev.has(SMD_EVENT_READ); }));
        // The size is that of the first packet alone, 30, and not the 35 bytes of both.
        EXPECT_EQ(smd_lite_read_size(o.port), 30);
        char buf[64] = {};
        EXPECT_EQ(smd_lite_read(o.port, 10, buf), 10);
        EXPECT_EQ(std::string(buf, 10), first.substr(0, 10));
        EXPECT_EQ(smd_lite_read(o.port, sizeof buf, buf), 5);
        EXPECT_EQ(std::string(buf, 5), second);
        EXPECT_EQ(smd_lite_read(o.port, sizeof buf, buf), 0);
    });
}

// Without packet framing a read may stop anywhere: the 12 echoed bytes are taken as 5 and then 7,
// and nothing is lost between the two reads.
TEST(SmdLiteTest, StreamModeMovesBytesAsTheyFit) {
    smd_test::run([](Env &env) {
        Opened o;
        open_both(env, o, "STREAMY", modem_smd::Mode::echo, SMD_LITE_OPTION_STREAM);
        const std::string hello = "hello, modem";
        EXPECT_EQ(smd_lite_write(o.port, uint32_t(hello.size()), hello.data()), int32_t(hello.size()));
        // Waits for the full count and not for a READ event, since a stream may arrive in pieces
        // and the first event need not mean all 12 bytes.
        ASSERT_TRUE(wait_until([&] { return smd_lite_read_size(o.port) == int32_t(hello.size()); }));
        char buf[32] = {};
        EXPECT_EQ(smd_lite_read(o.port, 5, buf), 5);
        EXPECT_EQ(smd_lite_read(o.port, sizeof buf, buf + 5), int32_t(hello.size() - 5));
        EXPECT_EQ(std::string(buf, hello.size()), hello);
    });
}

TEST(SmdLiteTest, AnInterruptForChannelsOnTheDeferredRoutineWakesNoTask) {
    smd_test::run([](Env &env) {
        Opened o;
        open_both(env, o, "ISRPORT", modem_smd::Mode::source, SMD_LITE_CONTEXT_ISR);
        // Taken after the open, whose own interrupts must not count; only what the one packet
        // below causes is compared.
        const uint32_t wakes[3] = {smd_test::wakes(0), smd_test::wakes(1), smd_test::wakes(2)};
        const uint32_t runs = smd_test::routine_runs();
        // Forgets the events of the open, so the READ awaited below can only come from a later
        // arrival.
        o.ev.seen.clear();
        ASSERT_TRUE(env.far.send_packet(o.index, "ping", 4));
        ASSERT_TRUE(wait_until([&] { return o.ev.has(SMD_EVENT_READ); }));
        // Shows that the interrupt did go through the deferred routine. Without this the unchanged
        // wake counts could also mean that no interrupt was counted at all.
        EXPECT_GT(smd_test::routine_runs(), runs);
        for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(smd_test::wakes(n), wakes[n]) << "task " << n;
        char buf[8];
        EXPECT_EQ(smd_lite_read(o.port, sizeof buf, buf), 4);
    });
}

TEST(SmdLiteTest, MisuseIsRefused) {
    smd_test::run([](Env &) {
        LiteEvents ev;
        EXPECT_EQ(smd_lite_open(nullptr, SMD_APPS_MODEM, 0, 0, LiteEvents::cb, &ev), nullptr);
        EXPECT_EQ(smd_lite_open("", SMD_APPS_MODEM, 0, 0, LiteEvents::cb, &ev), nullptr);
        EXPECT_EQ(smd_lite_open("X", 2, 0, 0, LiteEvents::cb, &ev), nullptr);      // hosts 1 and 2
        EXPECT_EQ(smd_lite_open("X", 1, 0, 0, LiteEvents::cb, &ev), nullptr);      // host 2 not enabled
        EXPECT_EQ(smd_lite_open("X", SMD_APPS_MODEM, 0, 1000, LiteEvents::cb, &ev), nullptr);
        EXPECT_EQ(smd_lite_open("X", 99, 0, 0, LiteEvents::cb, &ev), nullptr);
        char buf[4];
        EXPECT_EQ(smd_lite_read(nullptr, 4, buf), -1);
        // A non-null pointer that no open returned is refused as well, so a check against null
        // would not be enough to pass.
        EXPECT_EQ(smd_lite_write(reinterpret_cast<smd_lite_port_handle>(buf), 4, buf), -1);
        EXPECT_EQ(smd_lite_close(nullptr), -1);
        // None of the refused opens above left a channel "X" behind.
        EXPECT_EQ(smd_lite_exists("X", SMD_APPS_MODEM), 0);
    });
}

TEST(SmdLiteTest, CloseReportsTheEventAndTheModemSeesItClosed) {
    smd_test::run([](Env &env) {
        Opened o;
        open_both(env, o, "BYE", modem_smd::Mode::echo);
        EXPECT_EQ(smd_lite_exists("BYE", SMD_APPS_MODEM), 1);
        // The close returns 0 before it is complete; the CLOSE event marks the end, and o.ev must
        // live until then.
        ASSERT_EQ(smd_lite_close(o.port), 0);
        // The modem goes to closing; both sides closed: the port is gone.
        ASSERT_TRUE(wait_until([&] { return o.ev.has(SMD_EVENT_CLOSE); }));
        EXPECT_EQ(env.far.image_state(o.index), 0u);
        EXPECT_EQ(env.far.modem_state(o.index), uint32_t(modem_smd::kClosing));
        // After the CLOSE event the handle no longer names a port, so even a read of no bytes
        // gives -1 and not 0.
        EXPECT_EQ(smd_lite_read(o.port, 0, nullptr), -1);
    });
}

// Fifteen waiting calls fit, as the next test shows, so the call made with i = 15 is the one that
// fails. EXPECT_EXIT runs the statement in a child process and matches its exit code and error
// output, so the fatal error does not end the test program.
TEST(SmdTasksDeathTest, TheSixteenthDeferredCallIsFatal) {
    EXPECT_EXIT(smd_test::run([](Env &) {
                    // Above the deferred routine's worker: nothing it queues runs.
                    uint32_t old = 0;
                    tx_thread_priority_change(tx_thread_identify(), 1, &old);
                    for (int i = 0; i < 16; ++i) smd_deferred_call([](void *) {}, nullptr);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: smd_zvrt.c:");
}

TEST(SmdTasksTest, FifteenDeferredCallsRunInOrder) {
    smd_test::run([](Env &) {
        // Static because a lambda passed as a plain function pointer cannot capture; it is cleared
        // since it outlives a single run of the test.
        static std::vector<int> order;
        order.clear();
        uint32_t old = 0;
        // In ThreadX a lower number is a higher priority. At 1 this thread keeps the worker from
        // running, so all fifteen calls are waiting at once instead of being drained one by one.
        tx_thread_priority_change(tx_thread_identify(), 1, &old);
        for (int i = 0; i < 15; ++i)
            smd_deferred_call([](void *arg) { order.push_back(int(reinterpret_cast<intptr_t>(arg))); },
                              reinterpret_cast<void *>(intptr_t{i}));
        // Back at the old priority the worker gets to run, and the calls are carried out while
        // this thread waits.
        tx_thread_priority_change(tx_thread_identify(), old, &old);
        ASSERT_TRUE(wait_until([] { return order.size() == 15; }));
        for (int i = 0; i < 15; ++i) EXPECT_EQ(order[size_t(i)], i);
    });
}

}  // namespace
