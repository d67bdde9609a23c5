// The message loop on a virtual-time kernel, with its real thread, the
// print engine and a firmware environment in memory.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_ipc_testing.h"
#include "blv_loop_testing.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "zv_kernel_test.h"
#include "zv_rtos.h"

namespace {

// Stands in for the two flash copies of the environment. ram_read and ram_write pick one by index,
// and with_loop fills both with 0xFF before each run, so no variable set by one test reaches the
// next.
uint8_t g_copies[2][FW_ENV_SIZE];
uint32_t ram_read(int idx, void *out, uint32_t size) {
    std::memcpy(out, g_copies[idx], size);
    return size;
}
uint32_t ram_write(int idx, const void *in, uint32_t size) {
    std::memcpy(g_copies[idx], in, size);
    return size;
}
int no_lock(void *) { return 0; }
int quiet(const char *, ...) { return 0; }
const fw_env_ops kEnv = {FW_ENV_SIZE, nullptr, 0, malloc, free, nullptr, no_lock, no_lock, no_lock,
                         ram_read, ram_write, fw_env_crc32, quiet};

// One delivered message. The length is kept beside the bytes so that a null payload, which leaves
// bytes empty, still shows the length the handler was given.
struct Seen {
    blv_msg_id id;
    std::vector<uint8_t> bytes;
    uint32_t length;
};
std::vector<Seen> g_seen;

void record(blv_msg_id id, void *payload, uint32_t length) {
    const auto *p = static_cast<const uint8_t *>(payload);
    // A null payload must not form the range p to p + length, so it becomes an empty vector.
    g_seen.push_back({id, p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{}, length});
}

// Runs f inside a fresh virtual-time kernel with the environment and the loop started. The state
// is forgotten on both sides of the run because it sits in globals that would otherwise carry
// handles of a finished kernel into the next one.
template <typename F>
void with_loop(F &&f) {
    blv_loop_testing_forget();
    blv_ipc_testing_forget();
    blv_uart_pending_clear();
    g_seen.clear();
    std::memset(g_copies, 0xFF, sizeof g_copies);
    zv_test::run_in_kernel([&] {
        // A failing ASSERT returns only from this lambda, so f does not run on a half-started
        // set-up, while the two forgets after the kernel run still happen.
        ASSERT_EQ(fw_env_core_init(&kEnv), 0);
        ASSERT_EQ(blv_loop_init(), 0);
        f();
        fw_env_core_deinit();
    });
    blv_loop_testing_forget();
    blv_ipc_testing_forget();
}

std::string uart() { return blv_uart_pending_text(); }

TEST(BlvLoop, ArgumentsAndReadiness) {
    // Posted outside with_loop, before any blv_loop_init, so the answer is "not ready" although
    // the arguments are good.
    EXPECT_EQ(blv_loop_msg_enqueue(0, "x", 1), BLV_LOOP_NOT_READY);
    with_loop([] {
        blv_loop_msg_callback_register(record);
        EXPECT_EQ(blv_loop_msg_enqueue(42, "ab", 2), BLV_LOOP_OK);
        // Ids 42 and 43 mark the boundary: the first is accepted, the second refused. Likewise a
        // null payload is refused with length 3 but accepted with length 0.
        EXPECT_EQ(blv_loop_msg_enqueue(43, "ab", 2), BLV_LOOP_BAD_ARGUMENT);
        EXPECT_EQ(blv_loop_msg_enqueue(1, nullptr, 3), BLV_LOOP_BAD_ARGUMENT);
        EXPECT_EQ(blv_loop_msg_enqueue(9, nullptr, 0), BLV_LOOP_OK);
        // Virtual time must pass for the loop's thread to run. Of the four posts above only the
        // two accepted ones may then reach record.
        tx_thread_sleep(10);
        ASSERT_EQ(g_seen.size(), 2u);
        blv_thread_list_show("blv_loop_thread");   // the loop's thread is listed
        EXPECT_NE(uart().find("blv_loop_thread "), std::string::npos);
        EXPECT_EQ(g_seen[0].id, 42u);
        EXPECT_EQ(g_seen[0].bytes, (std::vector<uint8_t>{'a', 'b'}));
        EXPECT_EQ(g_seen[1].id, 9u);
        EXPECT_EQ(g_seen[1].length, 0u);
        char name[8];
        // Eight bytes hold seven characters and the terminator, so the name is cut to "OEM_HEA".
        EXPECT_STREQ(msgid2str_buff(29, name, sizeof name), "OEM_HEA");
        EXPECT_STREQ(blv_msg_name(1000), "BLV_MSG_INVALID_MAX");
    });
}

TEST(BlvLoop, The97thMessageIsDroppedAndAsksForADump) {
    with_loop([] {
        ASSERT_EQ(fw_setenv("blv_msg_queue_debug", "1"), 0);
        // No handler yet: everything waits.
        for (uint32_t i = 0; i < BLV_LOOP_DEPTH; ++i) ASSERT_EQ(blv_loop_msg_enqueue(i % 40, &i, 4), BLV_LOOP_OK) << i;
        // Clears what was printed while the queue filled, so the searches below see only the drop
        // and the dump.
        blv_uart_pending_clear();
        // The queue already holds BLV_LOOP_DEPTH messages. This one is refused at once instead of
        // blocking the caller, and its id 3 appears by name in the drop line.
        EXPECT_EQ(blv_loop_msg_enqueue(3, "z", 1), BLV_LOOP_FULL);
        EXPECT_NE(uart().find("[Queue]: full, msg drop - [OEM_HWD_INT_MSG]\r\n"), std::string::npos);
        tx_thread_sleep(10);   // the loop dumps, and keeps the order
        EXPECT_NE(uart().find("--- Dump (96/96) Queue MSG Done ---\r\n"), std::string::npos);
        // The first post had i = 0, hence id 0 % 40 = 0, and must still be at index 0: the dump
        // lists the oldest first and the refused message pushed nothing out.
        EXPECT_NE(uart().find("[  0] OEM_UART_REV_MSG"), std::string::npos);
        // The handler's arrival starts the handling of what waited.
        blv_loop_msg_callback_register(record);
        // Gives the loop time to hand over the whole backlog before one more message is posted
        // behind it.
        tx_thread_sleep(100);
        EXPECT_EQ(blv_loop_msg_enqueue(41, nullptr, 0), BLV_LOOP_OK);
        tx_thread_sleep(10);
        // The 96 that waited plus id 41 make 97; the refused message is not among them.
        ASSERT_EQ(g_seen.size(), BLV_LOOP_DEPTH + 1);
        // Each payload holds the value i had when it was posted. Reading 0, 1, 2 and so on back
        // shows both the order and that the loop copied the bytes, since every post passed the
        // address of the same variable.
        for (uint32_t i = 0; i < BLV_LOOP_DEPTH; ++i) {
            uint32_t v = 0;
            ASSERT_EQ(g_seen[i].bytes.size(), 4u);
            std::memcpy(&v, g_seen[i].bytes.data(), 4);
            EXPECT_EQ(v, i);
        }
    });
}

TEST(BlvLoop, TheHistoryKeepsTheLast96OldestFirst) {
    with_loop([] {
        blv_loop_msg_callback_register(record);
        std::vector<uint8_t> bytes(200, 0x41);
        // The length serves as a serial number: message i is i bytes long, so a dump line can be
        // matched to the post it came from.
        for (uint32_t i = 1; i <= 100; ++i) {
            ASSERT_EQ(blv_loop_msg_enqueue(4, bytes.data(), i), BLV_LOOP_OK);
            // Lets the loop drain after every tenth post, so at most about ten messages wait and
            // the 96-deep queue never refuses one.
            if (i % 10 == 0) tx_thread_sleep(1);
        }
        tx_thread_sleep(10);
        ASSERT_EQ(g_seen.size(), 100u);
        blv_uart_pending_clear();
        blv_loop_dump_handled();
        const std::string out = uart();
        EXPECT_NE(out.find("--- last 96 handled msg in record,  max = 96 ---\r\n"), std::string::npos);
        // A hundred messages were handled and 96 are kept, so lengths 1 to 4 are gone: index 0
        // shows length 5 and index 95 shows length 100.
        EXPECT_NE(out.find("[  0] OEM_TX_RSP_MSG                : len=5    Q="), std::string::npos) << out.substr(0, 600);
        EXPECT_NE(out.find("[ 95] OEM_TX_RSP_MSG                : len=100  Q="), std::string::npos);
        EXPECT_EQ(out.find("[ 96]"), std::string::npos);
        // The control command's copy is the same dump, line by line.
        std::string lines;
        blv_loop_history_each([](const char *line, void *c) { static_cast<std::string *>(c)->append(line); }, &lines);
        EXPECT_EQ(lines, out);
    });
}

TEST(BlvLoop, TheHandlerSeesViewsOfShortMessagesAndDatagrams) {
    with_loop([] {
        // These are static because the handler is a lambda without captures, as a plain function
        // pointer requires, and so cannot reach ordinary locals.
        static blv_sms_view sms;
        static blv_udp_recv_view udp;
        static std::string data;
        blv_loop_msg_callback_register([](blv_msg_id id, void *p, uint32_t length) {
            // The length tested is that of the view handed to the handler, not the number of bytes
            // posted.
            if (id == OEM_SMS_REV_MSG && length == 8) sms = *static_cast<blv_sms_view *>(p);
            if (id == OEM_UDP_RECEIVE_DATA && length == 16) {
                udp = *static_cast<blv_udp_recv_view *>(p);
                // The datagram has no terminator, so the text is taken by its length.
                data.assign(reinterpret_cast<const char *>(udp.data), udp.length);
            }
            if (id == OEM_SMS_REV_MSG) data = std::string(sms.text) + "|" + sms.sender;
        });
        std::vector<char> s(BLV_SMS_PAYLOAD_BYTES, 0);
        std::strcpy(s.data(), "hello");
        std::strcpy(s.data() + BLV_SMS_TEXT_BYTES, "+15550100");
        ASSERT_EQ(blv_loop_msg_enqueue(OEM_SMS_REV_MSG, s.data(), uint32_t(s.size())), 0);
        tx_thread_sleep(2);
        EXPECT_EQ(data, "hello|+15550100");
        // A datagram's length larger than what was posted is cut to the copy.
        uint8_t d[14] = {2, 0, 9, 0, 10, 0, 2, 2, 0x39, 0x30, 'a', 'b', 'c', 'd'};
        // Ten header bytes come first, so only the four bytes "abcd" of the 14 are data, fewer
        // than the header claims. The port bytes 0x39 0x30 are little-endian: 0x3039 is 12345.
        ASSERT_EQ(blv_loop_msg_enqueue(OEM_UDP_RECEIVE_DATA, d, sizeof d), 0);
        tx_thread_sleep(2);
        EXPECT_EQ(udp.socket_index, 2);
        EXPECT_EQ(udp.peer_port, 12345);
        EXPECT_EQ(data, "abcd");
    });
}

TEST(BlvLoop, WaitForDoneWarnsEveryTenSecondsAndHolds) {
    with_loop([] {
        blv_loop_msg_callback_register(record);
        blv_loop_msg_wait_done_enable();
        blv_loop_msg_enqueue(1, "a", 1);
        blv_loop_msg_enqueue(2, "b", 1);
        // A tick is 10 ms, so 2500 ticks pass the warnings at 10 s and 20 s but not the one at 30
        // s. The second message stays queued all that time because the first was never reported
        // done.
        tx_thread_sleep(2500);   // 25 s
        EXPECT_EQ(g_seen.size(), 1u);
        std::string out = uart();
        size_t warnings = 0;
        // The step ++at moves past the start of the match just found; without it find would return
        // the same place for ever.
        for (size_t at = 0; (at = out.find("Warning: blv_loop_msg_callback_wait() timeout\r\n", at)) != std::string::npos; ++at)
            ++warnings;
        EXPECT_EQ(warnings, 2u);
        // Reports the first message done, which lets the loop deliver the second.
        at_msgHandleCallBack_dispatcher_done();
        tx_thread_sleep(2);
        EXPECT_EQ(g_seen.size(), 2u);
        // Answers the second message too, so the loop is not left waiting on it when the kernel
        // run ends.
        at_msgHandleCallBack_dispatcher_done();
    });
}

TEST(BlvLoop, TheHeartbeatPostsTheUptimeEverySecond) {
    with_loop([] {
        at_msgHandleCallBackStart(record);
        // 350 ticks are 3.5 s, enough for the beats at 1, 2 and 3 s. The 300 ticks after the stop
        // would show further beats if the stop had not worked.
        tx_thread_sleep(350);
        at_msgHandleCallBackStop();
        tx_thread_sleep(300);
        ASSERT_EQ(g_seen.size(), 3u);
        for (const Seen &s : g_seen) EXPECT_EQ(s.id, OEM_HEART_BEAT_MSG);
    });
}

}  // namespace
