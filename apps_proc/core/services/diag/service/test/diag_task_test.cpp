// The task's own work: the stored request files, the access lock from the
// settings, the CPU vote, the OS abstraction's limits, the idle table and
// the text output the image shows.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "devcfg_builder.h"
#include "diag_osal.h"
#include "diag_testing.h"
#include "efs.h"
#include "msg.h"
#include "zv_temp_dir.h"

using namespace diag_testing;

namespace {

Bytes file_of(const char *name, uint32_t size) {
    Bytes b(size);
    if (efs_get(name, b.data(), size) != int(size)) return {};
    return b;
}

bool exists(const char *name) {
    uint8_t b;
    return efs_get(name, &b, 1) != -1 || efs_errno != EFS_ENOENT;
}

void put_file(const char *name, const Bytes &b) {
    ASSERT_EQ(efs_put(name, b.data(), uint32_t(b.size()), EFS_O_CREAT | EFS_O_RDWR, 0600), 0);
}

// What diag_client --out writes for these requests.
Bytes client_file(const std::string &requests) {
    // A folder per call: ctest runs the tests side by side.
    const ZvTempDir dir("diagin");
    const std::string path = dir.path() + "/diagin";
    const std::string cmd = std::string(DIAG_CLIENT_BIN) + " --out " + path + " " + requests;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<Bytes> responses(const std::vector<Bytes> &packets) {
    std::vector<Bytes> out;
    for (const Bytes &p : packets)
        if (!is_message(p)) out.push_back(p);
    return out;
}

TEST(DiagFiles, ARequestFileIsReplayedAtStartUpAndDeleted) {
    static Bytes diagin;
    diagin = client_file("\"4b 32 u16:1\" \"4b 12 u16:525\"");
    Options opt;
    opt.before_start = [] { put_file(DIAG_IN_FILE, diagin); };
    with_diag([] {
        EXPECT_EQ(responses(received(10)),
                  (std::vector<Bytes>{{75, 50, 1, 0, 0, 0, 0, 0}, {75, 18, 0x0D, 0x02, 1}}));
        EXPECT_FALSE(exists(DIAG_IN_FILE));
    }, opt);
}

TEST(DiagFiles, WhatTheHostSendsDuringTheReplayIsKeptAndAnsweredAfterIt) {
    static Bytes diagin;
    diagin = client_file("\"4b 32 u16:1\"");
    Options opt;
    opt.before_start = [] {
        put_file(DIAG_IN_FILE, diagin);
        // Waiting at the port before the task starts: answered after the file.
        const Bytes early = hdlc(subsys(18, 525));
        diag_host_send(early.data(), early.size());
    };
    with_diag([] {
        EXPECT_EQ(responses(received(10)),
                  (std::vector<Bytes>{{75, 50, 1, 0, 0, 0, 0, 0}, {75, 18, 0x0D, 0x02, 1}}));
        EXPECT_FALSE(exists(DIAG_IN_FILE));
        EXPECT_FALSE(exists(DIAG_IN_TMP_FILE));
        EXPECT_EQ(diag_connection() & DIAG_CONN_HOST, DIAG_CONN_HOST);
        EXPECT_EQ(ask(subsys(18, 525)), subsys(18, 525, {1}));   // and on as usual
    }, opt);
}

TEST(DiagFiles, Command96RewritesTheSwitchFileForTheNextStartUp) {
    with_diag([] {
        EXPECT_FALSE(exists(DIAG_CFG_FILE));
        EXPECT_EQ(ask({96, 1}), (Bytes{96, 0, 0}));   // answered by the event service
        EXPECT_EQ(file_of(DIAG_CFG_FILE, uint32_t(hdlc({96, 1}).size())), hdlc({96, 1}));
        ask({96, 0});
        EXPECT_EQ(file_of(DIAG_CFG_FILE, uint32_t(hdlc({96, 0}).size())), hdlc({96, 0}));
    });
    Options again;
    again.keep_files = true;
    with_diag([] {
        // Replayed (the event service's answer, as the host got it) and
        // deleted.
        EXPECT_EQ(responses(received(10)), (std::vector<Bytes>{{96, 0, 0}}));
        EXPECT_FALSE(exists(DIAG_CFG_FILE));
    }, again);
}

// ---- the access lock -------------------------------------------------------

constexpr uint8_t kUnset[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kCode[8] = {'s', 'e', 'c', 'r', 'e', 't', '4', '2'};
constexpr devcfg::prop kUnsetProps[] = {devcfg::bytes(DIAG_ACCESS_CODE_PROP, kUnset)};
constexpr devcfg::prop kCodeProps[] = {devcfg::bytes(DIAG_ACCESS_CODE_PROP, kCode)};
constexpr std::array kUnsetDevices = {devcfg::named(DIAG_SETTINGS_DEVICE, kUnsetProps)};
constexpr std::array kCodeDevices = {devcfg::named(DIAG_SETTINGS_DEVICE, kCodeProps)};
constexpr dal_props_db kUnsetDb = devcfg::database<kUnsetDevices>::db(nullptr);
constexpr dal_props_db kCodeDb = devcfg::database<kCodeDevices>::db(nullptr);
constexpr dal_db_select kUnsetSelect[] = {{0x2013, &kUnsetDb, {}}, {0, nullptr, {}}};
constexpr dal_db_select kCodeSelect[] = {{0x2013, &kCodeDb, {}}, {0, nullptr, {}}};

TEST(DiagAccess, AnAccessCodeOtherThanTheUnsetValueLocksAccessFromStartUp) {
    with_diag([] { EXPECT_EQ(diag_get_security_lock(), 0); });   // no code set
    Options unset;
    unset.group1_init = [] { dal_sys_config_set(kUnsetSelect); };
    with_diag([] { EXPECT_EQ(diag_get_security_lock(), 0); }, unset);
    Options code;
    code.group1_init = [] { dal_sys_config_set(kCodeSelect); };
    with_diag([] {
        EXPECT_EQ(diag_get_security_lock(), 1);
        EXPECT_EQ(diag_set_security_lock(0), 1);
        EXPECT_EQ(diag_get_security_lock(), 0);
    }, code);
}

// ---- votes, threads, idle functions ---------------------------------------------

TEST(DiagTask, TheCpuIsVotedForWhileMessagesAreEnabled) {
    with_diag([] {
        Bytes on = {125, 5, 0, 0, 0x1F, 0, 0, 0}, off = {125, 5, 0, 0, 0, 0, 0, 0};
        ask(on);
        npa_testing_client c{};
        ASSERT_EQ(npa_testing_find("/core/cpu/vdd", "DIAG_NPA_CLIENT", &c), 0);
        EXPECT_EQ(c.active, 1);
        EXPECT_EQ(c.state, 1u);
        EXPECT_EQ(c.type, NPA_CLIENT_REQUIRED);
        ask(off);
        ASSERT_EQ(npa_testing_find("/core/cpu/vdd", "DIAG_NPA_CLIENT", &c), 0);
        EXPECT_EQ(c.active, 0);
    });
}

void park(uint32_t) {
    zvrt_signal s;
    zvrt_signal_init_default(&s);
    zvrt_signal_wait(&s, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

TEST(DiagTask, The31stThreadOfTheOsAbstractionIsRefusedWithItsReason) {
    with_diag([] {
        static osal_tcb_t tcbs[OSAL_MAX_THREADS];
        const uint32_t taken = osal_thread_count();   // the task itself
        const osal_thread_attr_t attr = {"parked", 250, 1024, park, 0};
        for (uint32_t i = 0; i + taken < OSAL_MAX_THREADS; ++i)
            ASSERT_EQ(osal_create_thread(&tcbs[i], &attr), OSAL_SUCCESS) << i;
        EXPECT_EQ(osal_thread_count(), OSAL_MAX_THREADS);
        osal_tcb_t one_more{};
        EXPECT_EQ(osal_create_thread(&one_more, &attr), OSAL_FAILURE);
        EXPECT_STREQ(osal_last_error(),
                     " osal_create_thread() failed since we reached maximum thread count \n");
        EXPECT_EQ(osal_get_sigs(&tcbs[0]) & OSAL_THREAD_STARTED_SIG, OSAL_THREAD_STARTED_SIG);
    });
}

int g_idle_runs;
void idle_a(void *) { ++g_idle_runs; }
void idle_other(void *) {}

TEST(DiagTask, IdleFunctionsRunOncePerWakeUpAndTheTableHoldsTen) {
    with_diag([] {
        g_idle_runs = 0;
        EXPECT_EQ(diag_idle_register(idle_a, nullptr), 1);
        EXPECT_EQ(diag_idle_register(idle_a, nullptr), 1);   // no second slot
        ask(subsys(18, 525));
        EXPECT_GE(g_idle_runs, 1);
        const int runs = g_idle_runs;
        ask(subsys(18, 525));
        EXPECT_GT(g_idle_runs, runs);
        // Nine more distinct functions would need nine slots: one is short.
        using Fn = void (*)(void *);
        static const Fn fns[] = {
            [](void *) {}, [](void *) {}, [](void *) {}, [](void *) {}, [](void *) {},
            [](void *) {}, [](void *) {}, [](void *) {}, [](void *) {}, idle_other};
        int registered = 0;
        for (Fn f : fns) registered += diag_idle_register(f, nullptr);
        EXPECT_EQ(registered, 9);
        EXPECT_EQ(diag_idle_unregister(idle_a, nullptr), 1);
        EXPECT_EQ(diag_idle_register(idle_other, nullptr), 1);
    });
}

// ---- the image's text output ----------------------------------------------

int g_line;
void log_three() {
    g_line = __LINE__; MSG(0, MSG_LVL_HIGH, "flags %x then %d", 0x7E7E7D7Eu, -2);
}

TEST(DiagHostPort, TheTextOutputShowsEveryMessageTheRingTakes) {
    static std::string path;
    const ZvTempDir dir("diag_host_text");
    path = dir.path() + "/text.txt";
    Options opt;
    opt.before_start = [] {
        diag_host_stop(false);
        DiagHostConfig text;
        text.text_path = path.c_str();
        text.text_levels = MSG_LVL_ALL;
        ASSERT_EQ(diag_host_start(text), 0);
        log_three();   // before the task: kept in the ring
    };
    with_diag([] {
        for (int i = 0; i < 199; ++i) log_three();
        sleep_ms(500);
        diag_host_stop(false);
    }, opt);
    std::ifstream f(path);
    const std::string want = "diag_task_test.cpp:" + std::to_string(g_line) + " HIGH ss=0: flags 7e7e7d7e then -2";
    int lines = 0;
    for (std::string line; std::getline(f, line);)
        if (line.find(want) != std::string::npos) ++lines;
    EXPECT_EQ(lines, 200);
}

// A text output that only listens to a line (the firmware's transport
// carries the host's traffic): when a halted chip's stop reads the ring,
// the messages still in it come out whole, and the line's bytes that the
// tap hands over meanwhile (its thread still runs) are read as the line's
// frames, not as the ring's.
TEST(DiagHostPort, AStopReadsTheRingWhileTheLinesBytesStillArrive) {
    static std::string path;
    const ZvTempDir dir("diag_host_tap");
    path = dir.path() + "/text.txt";
    Options opt;
    opt.before_start = [] {
        diag_host_stop(false);
        DiagHostConfig text;
        text.text_path = path.c_str();
        text.text_levels = MSG_LVL_ALL;
        text.register_port = false;
        ASSERT_EQ(diag_host_start(text), 0);
    };
    with_diag([] {
        for (int i = 0; i < 300; ++i) log_three();
        const std::vector<uint8_t> frame = diag_host_mask_request(MSG_LVL_HIGH);
        std::atomic<bool> stop{false};
        std::thread line([&] {
            while (!stop.load()) diag_host_tap(frame.data(), frame.size());
        });
        diag_host_stop(true);
        stop = true;
        line.join();
    }, opt);
    std::ifstream f(path);
    const std::string want = "diag_task_test.cpp:" + std::to_string(g_line) + " HIGH ss=0: flags 7e7e7d7e then -2";
    int lines = 0, errors = 0;
    std::string first_error;
    for (std::string line; std::getline(f, line);) {
        if (line.find(want) != std::string::npos) ++lines;
        if (line.rfind("diag: ", 0) == 0 && errors++ == 0) first_error = line;
    }
    EXPECT_EQ(lines, 300);
    EXPECT_EQ(errors, 0) << first_error;
}

// A host port whose line holds what it was given until the test lets it go,
// as a slow line does.
struct SlowLine {
    std::atomic<void (*)(void)> held{nullptr};
    std::atomic<int> flushes{0};
};
SlowLine g_slow;

struct FlushCalls {
    std::atomic<int> calls{0};
    std::atomic<int> on_task{0};
};

void flushed(void *data) {
    auto *c = static_cast<FlushCalls *>(data);
    c->on_task += diag_is_task();
    ++c->calls;
}

TEST(DiagFlush, TheCallWaitsUntilThePortsLineHasSentItAllAndNoLongerThanItsTimeOut) {
    with_diag([] {
        static const diag_host_port slow = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, [](void (*done)(void)) {
                                                ++g_slow.flushes;
                                                g_slow.held = done;
                                            }};
        diag_host_port_register(&slow);
        FlushCalls c;
        EXPECT_EQ(diag_flush_then_call(0, flushed, &c), 0);
        EXPECT_EQ(diag_flush_then_call(500, nullptr, &c), 0);
        ASSERT_EQ(diag_flush_then_call(500, flushed, &c), 1);
        EXPECT_EQ(diag_flush_then_call(500, flushed, &c), 0);   // one at a time
        sleep_ms(100);
        EXPECT_EQ(g_slow.flushes.load(), 1);
        EXPECT_EQ(c.calls.load(), 0);   // the line still holds it
        void (*done)(void) = g_slow.held.exchange(nullptr);
        ASSERT_NE(done, nullptr);
        done();   // the line is empty: from the driver's context
        sleep_ms(10);
        EXPECT_EQ(c.calls.load(), 1);
        EXPECT_EQ(c.on_task.load(), 1);
        // A line that never empties holds the call for the time-out only.
        ASSERT_EQ(diag_flush_then_call(300, flushed, &c), 1);
        sleep_ms(250);
        EXPECT_EQ(g_slow.flushes.load(), 2);
        EXPECT_EQ(c.calls.load(), 1);
        sleep_ms(100);
        EXPECT_EQ(c.calls.load(), 2);
        g_slow.held = nullptr;
    });
}

}  // namespace
