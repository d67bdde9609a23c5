// Creation, set-up, names, groups and transports of ULog logs.
#include <string>

#include "core_mutex.h"
#include "ulog_test_util.h"

using namespace ulog_test;

namespace {

// The size is the largest power of two not above the request, held between 64 and 65536: 5000
// gives 4096, and 1 gives 64. A power of two lets size - 1 serve as the mask.
TEST(ULogCreate, BufferSizeIsPowerOfTwoBetween64And65536) {
    struct Case {
        uint32_t request, size;
    } cases[] = {{100, 64}, {5000, 4096}, {100000, 65536}, {64, 64}, {1, 64}, {4096, 4096}};
    run([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.request);
            ulog_handle h = make_log(c.request, "size");
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(rec(h)->size, c.size);
            EXPECT_EQ(rec(h)->mask, c.size - 1);
        }
    });
}

TEST(ULogCreate, NamesAndArgumentChecks) {
    run([] {
        ulog_handle h = nullptr;
        // The two lengths on either side of the limit: 23 characters are accepted and 24 are
        // refused.
        const std::string n24(24, 'x'), n23(23, 'y');
        EXPECT_EQ(ulog_core_log_create(&h, n24.c_str(), 128, ULOG_ALLOC_DEFAULT, 1), ULOG_ERR_NAME);
        // A refused creation must leave the caller's handle as it was, here null.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(ulog_core_log_create(&h, "", 128, ULOG_ALLOC_DEFAULT, 1), ULOG_ERR_NAME);
        EXPECT_EQ(ulog_core_log_create(&h, nullptr, 128, ULOG_ALLOC_DEFAULT, 1), ULOG_ERR_NAME);
        EXPECT_EQ(ulog_core_log_create(nullptr, "x", 128, ULOG_ALLOC_DEFAULT, 1), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_core_log_create(&h, "refused", 128, ULOG_ALLOC_DEFAULT | ULOG_FLAG_REFUSED, 1),
                  ULOG_ERR_UNSUPPORTED);
        EXPECT_EQ(ulog_core_log_create(&h, "refused", 128, ULOG_ALLOC_DEFAULT, ULOG_LOCK_REFUSED),
                  ULOG_ERR_UNSUPPORTED);
        EXPECT_EQ(ulog_core_log_create(&h, "neither", 128, ULOG_MEM_HEAP | ULOG_FLAG_READABLE, 1),
                  ULOG_ERR_INVALID);
        // Heap allocation at creation works only for memory kind 1.
        EXPECT_EQ(ulog_core_log_create(&h, "kind 3", 128, 0x303, 1), ULOG_ERR_MALLOC);

        ulog_handle first = nullptr, second = nullptr;
        ASSERT_EQ(ulog_realtime_init(&first, n23.c_str(), 256, ULOG_ALLOC_DEFAULT, 1), 0);
        // Creating a name again is an error, yet it hands back the existing log, so a caller may
        // go on with it. The larger size asked for here must not take effect.
        EXPECT_EQ(ulog_core_log_create_alias(&second, n23.c_str(), 4096, ULOG_ALLOC_DEFAULT, 1),
                  ULOG_ERR_EXISTS);
        EXPECT_EQ(second, first);
        EXPECT_EQ(rec(first)->size, 256u);  // the second request changed nothing
        EXPECT_EQ(ulog_core_find(n23.c_str()), first);
        // The value of a log whose owner has not set one; a null handle gives 0 instead, as a
        // later test shows.
        EXPECT_EQ(ulog_core_get_user_value(first), 0xFFFFFFFFu);
    });
}

TEST(ULogCreate, OwnerMemoryLogIsReadyOnlyWhenEveryPartIsAssigned) {
    run([] {
        ulog_handle h = nullptr;
        const uint32_t flags = ULOG_MEM_OWNER | ULOG_FLAG_READABLE | ULOG_FLAG_RAM;
        // The one creation error in these tests that still delivers a handle: the log exists but
        // has to be given its memory before it can be enabled.
        EXPECT_EQ(ulog_core_log_create(&h, fresh_name("owner").c_str(), 0, flags, 1),
                  ULOG_ERR_NOT_READY);
        ASSERT_NE(h, nullptr);
        // 300 is no power of two, so the size check below can tell rounding from copying the
        // number. The alignment makes buffer + 1 certain to be misaligned.
        alignas(4) static uint8_t buffer[300];
        // Two words for the reader and three for the writers, 8 and 12 bytes. The rows below offer
        // one word less first and expect a refusal.
        alignas(4) static uint32_t read_idx[2], write_idx[3];
        struct Case {
            uint32_t kind;
            void *addr;
            uint32_t size;
            ULogResult rc;
        } cases[] = {
            {ULOG_MEM_BUFFER, buffer + 1, 256, ULOG_ERROR},       // misaligned
            {ULOG_MEM_BUFFER, buffer, 3, ULOG_ERROR},             // too small
            {ULOG_MEM_BUFFER, nullptr, 256, ULOG_ERROR},
            {ULOG_MEM_BUFFER, buffer, sizeof buffer, ULOG_SUCCESS},
            {ULOG_MEM_BUFFER, buffer, sizeof buffer, ULOG_ERROR}, // already there
            {ULOG_MEM_READ_INDICES, read_idx, 4, ULOG_ERROR},
            {ULOG_MEM_READ_INDICES, read_idx, 8, ULOG_SUCCESS},
            {ULOG_MEM_WRITE_INDICES, write_idx, 8, ULOG_ERROR},
            {ULOG_MEM_WRITE_INDICES, write_idx, 12, ULOG_SUCCESS},
            {ULOG_MEM_OTHER, nullptr, 0, ULOG_SUCCESS},
            {9, buffer, 64, ULOG_ERROR},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " size " << c.size);
            EXPECT_EQ(ulog_core_mem_assign(h, c.kind, c.addr, c.size), c.rc);
        }
        EXPECT_EQ(rec(h)->size, 256u);  // largest power of two in 300 bytes
        // Assigning the last part does not enable the log by itself, or this first call would
        // return ULOG_ERR_ALREADY.
        EXPECT_EQ(ulog_core_enable(h), 0);
        EXPECT_EQ(ulog_core_enable(h), ULOG_ERR_ALREADY);
        EXPECT_EQ(ulog_core_allocate(h, 1024), ULOG_ERROR);  // owner memory is never replaced
        // Write one record and read it back, to show that the assigned parts really work together.
        EXPECT_EQ(ulog_realtime_words(h, 1, 7u), 0);
        EXPECT_EQ(read_log(h).records.size(), 1u);
    });
}

// Follows one log through disable, enable and a change of size, checking after each step what a
// writer and a reader see.
TEST(ULogCreate, EnableDisableAndResize) {
    run([] {
        ulog_handle h = make_log(1024, "resize");
        EXPECT_EQ(ulog_core_enable(h), ULOG_ERR_ALREADY);
        EXPECT_EQ(ulog_core_disable(h), 0);
        EXPECT_EQ(ulog_core_disable(h), ULOG_ERROR);
        EXPECT_EQ(ulog_realtime_words(h, 1, 1u), -1);  // disabled: nothing stored
        EXPECT_EQ(ulog_core_enable(h), 0);
        EXPECT_TRUE(read_log(h).records.empty());

        // Stored so that the resize below has something to lose; without it the check for an empty
        // buffer would prove nothing.
        ASSERT_EQ(ulog_realtime_words(h, 1, 1u), 0);
        // 5000 is rounded down to 4096, which is why the request for 4096 that follows finds
        // nothing to change.
        EXPECT_EQ(ulog_core_allocate(h, 5000), 0);
        EXPECT_EQ(rec(h)->size, 4096u);
        EXPECT_EQ(ulog_core_allocate(h, 4096), ULOG_ERROR);  // same size: nothing to do
        EXPECT_TRUE(read_log(h).records.empty());            // a new buffer starts empty
        EXPECT_EQ(ulog_realtime_words(h, 1, 2u), 0);          // still enabled
        EXPECT_EQ(read_log(h).records.size(), 1u);

        EXPECT_EQ(ulog_core_enable(nullptr), ULOG_ERROR);
        EXPECT_EQ(ulog_core_disable(nullptr), ULOG_ERROR);
        EXPECT_EQ(ulog_core_allocate(nullptr, 64), ULOG_ERROR);
    });
}

TEST(ULogCreate, QueryHeaderTextAndSmallSettings) {
    run([] {
        ulog_handle h = make_log(256, "query");
        uint32_t v = 123;
        // Kinds 2 and 3 report the 8 and 12 bytes of the read and write indices, the same sizes
        // the owner-memory test has to supply.
        struct Case {
            uint32_t kind;
            ULogResult rc;
            uint32_t value;
        } cases[] = {
            {1, 0, uint32_t(sizeof(ulog::Log))}, {2, 0, 8}, {3, 0, 12}, {4, 0, 0},
            {0, ULOG_ERROR, 0}, {5, ULOG_ERROR, 0}, {ULOG_QUERY_READ_FLAGS, 0, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.kind);
            EXPECT_EQ(ulog_core_query(h, c.kind, &v), c.rc);
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(ulog_core_query(nullptr, ULOG_QUERY_READ_FLAGS, &v), ULOG_ERROR);

        char text[8];
        // Starts at a value no call here returns, so the 0 expected next must have been written by
        // the call.
        uint32_t n = 99;
        EXPECT_EQ(ulog_core_header_read(h, 0, text, sizeof text, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ulog_core_set_header(h, "Content-Type: text/tagged-log-1.0;"), 0);
        EXPECT_EQ(ulog_core_set_header(h, nullptr), ULOG_ERROR);
        // The buffer holds 8 bytes, so 7 characters and the NUL come back. The text has 34
        // characters, which leaves "0;" from offset 32 and nothing from 500.
        EXPECT_EQ(ulog_core_header_read(h, 0, text, sizeof text, &n), 0);
        EXPECT_STREQ(text, "Content");
        EXPECT_EQ(n, 7u);
        EXPECT_EQ(ulog_core_header_read(h, 32, text, sizeof text, &n), 0);
        EXPECT_STREQ(text, "0;");
        EXPECT_EQ(ulog_core_header_read(h, 500, text, sizeof text, &n), 0);
        EXPECT_STREQ(text, "");
        // Without a single byte there is no place even for the NUL, so this is an error and not an
        // empty result.
        EXPECT_EQ(ulog_core_header_read(h, 0, text, 0, &n), ULOG_ERROR);
        EXPECT_EQ(ulog_core_header_read(nullptr, 0, text, sizeof text, &n), ULOG_ERROR);

        EXPECT_EQ(ulog_core_set_user_value(h, 42), 0);
        EXPECT_EQ(ulog_core_get_user_value(h), 42u);
        EXPECT_EQ(ulog_core_get_user_value(nullptr), 0u);
        EXPECT_EQ(ulog_core_set_timestamp_fn(nullptr, nullptr), ULOG_ERR_BAD_HANDLE);
        // The two halves of the stamp differ, so the checks below also prove the order: low word
        // first, right after the header word.
        EXPECT_EQ(ulog_core_set_timestamp_fn(h, [] { return uint64_t(0x1122334455667788); }), 0);
        ASSERT_EQ(ulog_realtime_words(h, 1, 5u), 0);
        Read r = read_log(h);
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(word_at(r.records[0], 1), 0x55667788u);
        EXPECT_EQ(word_at(r.records[0], 2), 0x11223344u);
    });
}

// A name can be reserved before its log exists. The reserved handle and the one from the later
// creation must be the same, so that users who came early need not ask again.
TEST(ULogNames, ListFindAndNameEntries) {
    run([] {
        ulog_handle early = nullptr;
        std::string name = fresh_name("early");
        ASSERT_EQ(ulog_core_name_entry(&early, name.c_str()), 0);
        EXPECT_EQ(ulog_core_find(name.c_str()), nullptr);  // named, not yet a log
        ulog_handle h = nullptr;
        ASSERT_EQ(ulog_core_log_create(&h, name.c_str(), 128, ULOG_ALLOC_DEFAULT, 1), 0);
        EXPECT_EQ(h, early);  // the owner's creation fills the entry
        EXPECT_EQ(ulog_core_name_entry(nullptr, "x"), ULOG_ERROR);
        EXPECT_EQ(ulog_core_name_entry(&early, std::string(30, 'n').c_str()), ULOG_ERR_NAME);

        // Created after the early name, so it must stand first in the list.
        ulog_handle a = make_log(128, "list a");
        uint32_t total = 0, got = 0;
        char buf[1024];
        ASSERT_EQ(ulog_core_list_names(&total, sizeof buf, &got, buf), 0);
        EXPECT_GE(total, 2u);
        EXPECT_EQ(got, total);
        EXPECT_STREQ(buf, rec(a)->name);  // newest first
        // The names lie one after another, each closed by a NUL, so the second starts one byte
        // past the end of the first.
        EXPECT_STREQ(buf + std::strlen(buf) + 1, name.c_str());

        // Starting at 1 leaves out the newest name. total still counts the whole list, while got
        // counts what was copied.
        ASSERT_EQ(ulog_core_list_names_from(1, &total, sizeof buf, &got, buf), 0);
        EXPECT_EQ(got, total - 1);
        EXPECT_STREQ(buf, name.c_str());
        // 3 bytes cannot hold even the first name. Nothing is reported as copied, rather than a
        // shortened name.
        EXPECT_EQ(ulog_core_list_names(&total, 3, &got, buf), ULOG_ERR_BUFFER);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(ulog_core_list_names(nullptr, sizeof buf, &got, buf), ULOG_ERR_INVALID);
    });
}

// Members are chosen so that each log shows one thing: a is in both groups, b leaves the first
// one, and c is never in it.
TEST(ULogGroups, GroupWritesToEveryEnabledMember) {
    run([] {
        ulog_handle a = make_log(256, "grp a");
        ulog_handle b = make_log(256, "grp b");
        ulog_handle c = make_log(256, "grp c");
        // With a null on one side, or a log joined to itself, connecting gives back the log and
        // makes no group.
        EXPECT_EQ(ulog_core_connect(a, nullptr), a);
        EXPECT_EQ(ulog_core_connect(nullptr, b), b);
        EXPECT_EQ(ulog_core_connect(a, a), a);

        ulog_handle g = ulog_core_connect(a, b);
        ASSERT_NE(g, nullptr);
        EXPECT_NE(g, a);
        EXPECT_EQ(ulog_core_connect(g, a), g);  // already there
        // Joining c with g must leave g unchanged, so the later writes to g do not reach c.
        ulog_handle g2 = ulog_core_connect(c, g);
        EXPECT_TRUE(ulog_core_is_member(g2, rec(a)->name));
        EXPECT_TRUE(ulog_core_is_member(g2, rec(c)->name));
        EXPECT_TRUE(ulog_core_is_member(a, rec(a)->name));
        EXPECT_FALSE(ulog_core_is_member(g, rec(c)->name));

        EXPECT_EQ(ulog_realtime_printf(g, 1, "to both %d", 3), 0);
        EXPECT_EQ(ulog_realtime_string(g, "text"), 0);
        for (ulog_handle h : {a, b}) {
            Read r = read_log(h);
            ASSERT_EQ(r.records.size(), 2u);
            EXPECT_EQ(text_of(r.records[0]), "to both 3\n");
            EXPECT_EQ(text_of(r.records[1]), "text\n");
        }
        EXPECT_TRUE(read_log(c).records.empty());

        EXPECT_EQ(ulog_core_disconnect(g, b), g);
        // Taking a group out of itself gives null, but the checks that follow go on using g, so it
        // must still be a working group with a in it.
        EXPECT_EQ(ulog_core_disconnect(g, g), nullptr);
        EXPECT_FALSE(ulog_core_is_member(g, rec(b)->name));
        // a is now the last member of g, and disabling it leaves nobody to take the record. b is
        // still enabled but was disconnected, so it must stay empty.
        ulog_core_disable(a);
        EXPECT_EQ(ulog_realtime_words(g, 1, 1u), -1);  // no member enabled
        EXPECT_TRUE(read_log(b).records.empty());

        // Reading and sizing take logs, not groups.
        uint8_t buf[64];
        // Starts at 7 to show that the length is set to 0 even when the call is refused.
        uint32_t len = 7;
        EXPECT_EQ(ulog_core_read(g, sizeof buf, buf, &len), ULOG_ERR_BAD_HANDLE);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(ulog_core_allocate(g, 64), ULOG_ERR_BAD_HANDLE);
        EXPECT_EQ(ulog_core_disable(g), ULOG_ERR_BAD_HANDLE);
        EXPECT_EQ(ulog_core_enable(g), ULOG_ERROR);
    });
}

// Two threads join two groups into each other in opposite directions while
// a third holds one group's lock: when it lets go, the more urgent of the
// two gets that lock first. Both must finish.
TEST(ULogGroups, ConnectingTwoGroupsBothWaysAtOnceFinishes) {
    struct Joiner {
        TX_THREAD tcb;
        uint8_t stack[4096];
        ulog_handle into, from;
        bool done;
    };
    // ThreadX goes on using the control block and the stack after tx_thread_create() returns, so
    // they must not live in the frame of the test body.
    static Joiner joiners[2];
    run([] {
        // Two groups of two logs with no member in common, so each must hold four when both joins
        // are done.
        ulog_handle ga = ulog_core_connect(make_log(64, "cross a1"), make_log(64, "cross a2"));
        ulog_handle gb = ulog_core_connect(make_log(64, "cross b1"), make_log(64, "cross b2"));
        CoreMutex *gb_lock = ulog::group_of(gb)->lock;
        // Held until both threads wait, which fixes the order of events instead of leaving it to
        // chance.
        core_mutex_lock(gb_lock);
        // Priority 20 joins b into a and waits for b's lock holding a's; 15
        // joins a into b and waits for b's lock too.
        const uint32_t prio[2] = {20, 15};
        for (int i = 0; i < 2; ++i) {
            Joiner &j = joiners[i];
            // The array is static and keeps its contents between runs, so the control block is
            // cleared before it is used again.
            std::memset(&j.tcb, 0, sizeof j.tcb);
            j.into = i == 0 ? ga : gb;
            j.from = i == 0 ? gb : ga;
            j.done = false;
            ASSERT_EQ(tx_thread_create(&j.tcb, i == 0 ? "join b into a" : "join a into b",
                                       [](uint32_t n) {
                                           Joiner &me = joiners[n];
                                           ulog_core_connect(me.into, me.from);
                                           me.done = true;
                                       },
                                       uint32_t(i), j.stack, sizeof j.stack, prio[i], prio[i],
                                       TX_NO_TIME_SLICE, TX_AUTO_START),
                      uint32_t(TX_SUCCESS));
            // Gives the new thread time to run until it blocks. Without it, both could start in
            // the other order and the case would not arise.
            tx_thread_sleep(1);
        }
        core_mutex_unlock(gb_lock);
        // Time for both to finish. If each waited for a lock the other holds, done would stay
        // false and the checks below would fail instead of hanging.
        tx_thread_sleep(2);
        EXPECT_TRUE(joiners[0].done);
        EXPECT_TRUE(joiners[1].done);
        EXPECT_EQ(ulog::group_of(ga)->count, 4u);
        EXPECT_EQ(ulog::group_of(gb)->count, 4u);
    }, 10);
}

// Outside the test because the writer functions are plain function pointers: lambdas that capture
// nothing have no other way to pass on what they saw.
struct Captured {
    std::vector<uint8_t> head, data;
    uint32_t form = 0;
    int begins = 0, ends = 0;
} g_captured;

TEST(ULogTransport, CustomWriterTableGetsHeaderAndData) {
    // The first begin returns 1 and the first end returns 0, so the test below can see that the
    // results of the table reach the caller.
    static const ulog_writer_table table = {
        [](ulog_handle, uint32_t hl, const char *h, uint32_t dl, const char *d, uint32_t form) {
            g_captured.head.assign(h, h + hl);
            g_captured.data.assign(d, d + dl);
            g_captured.form = form;
            return int32_t(0);
        },
        [](ulog_handle) { return int32_t(++g_captured.begins); },
        [](ulog_handle) { return int32_t(++g_captured.ends - 1); },
    };
    run([] {
        ulog_handle h = make_log(256, "custom");
        EXPECT_EQ(ulog_core_transport_custom(h, nullptr), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_core_transport_custom(nullptr, &table), ULOG_ERR_BAD_HANDLE);
        ASSERT_EQ(ulog_core_transport_custom(h, &table), 0);

        EXPECT_EQ(ulog_realtime_printf(h, 2, "a %d b %d", 1, 2), 0);
        // 4 bytes of header, 8 of time stamp, 4 for the format and 2 times 4 for the arguments
        // make 24. All of it comes in the header piece, so data is empty.
        ASSERT_EQ(g_captured.head.size(), 24u);  // header, stamp, format, 2 words
        EXPECT_EQ(g_captured.head[0], ULOG_TYPE_PRINTF);
        EXPECT_TRUE(g_captured.data.empty());
        EXPECT_EQ(g_captured.form, ULOG_WRITE_TIMESTAMPED);

        const uint8_t raw[3] = {1, 2, 3};
        EXPECT_EQ(ulog_realtime_raw(h, raw, 3), 0);
        // A raw record has no time stamp. Its payload arrives separately and unpadded, 3 bytes for
        // 3.
        EXPECT_EQ(g_captured.head.size(), 4u);
        EXPECT_EQ(g_captured.data, std::vector<uint8_t>(raw, raw + 3));
        EXPECT_EQ(g_captured.form, ULOG_WRITE_RAW);

        EXPECT_EQ(ulog_realtime_multipart_begin(h), 1);
        EXPECT_EQ(ulog_realtime_multipart_end(h), 0);
        EXPECT_EQ(g_captured.begins, 1);
        EXPECT_EQ(g_captured.ends, 1);
        EXPECT_TRUE(read_log(h).records.empty());  // nothing went to RAM

        // Going back to RAM shows that the log's own buffer still works after the custom
        // transport.
        ASSERT_EQ(ulog_core_transport_ram(h), 0);
        EXPECT_EQ(ulog_realtime_words(h, 1, 9u), 0);
        EXPECT_EQ(read_log(h).records.size(), 1u);
    });
}

// Each real change of the lock type leaves a record in the log, and the log must then hold a lock
// of the matching kind.
TEST(ULogLock, SwitchRecordsItAndInterruptTypeGetsInterruptLock) {
    run([] {
        ulog_handle h = make_log(256, "lock switch", ULOG_LOCK_OS);
        EXPECT_EQ(rec(h)->lock_kind, uint32_t(CORE_MUTEX_KIND_OS));
        // The log was created with this type, so the call succeeds without leaving a record.
        ASSERT_EQ(ulog_core_set_lock(h, ULOG_LOCK_OS), 0);
        EXPECT_TRUE(read_log(h).records.empty());  // same type: nothing changes

        ASSERT_EQ(ulog_core_set_lock(h, ULOG_LOCK_INT), 0);
        // An interrupt-safe log must not keep the OS mutex it had.
        EXPECT_EQ(rec(h)->lock_kind, uint32_t(CORE_MUTEX_KIND_INTLOCK));
        ASSERT_EQ(ulog_core_set_lock(h, ULOG_LOCK_NONE), 0);
        ASSERT_EQ(ulog_core_set_lock(h, ULOG_LOCK_OS), 0);
        EXPECT_EQ(rec(h)->lock_kind, uint32_t(CORE_MUTEX_KIND_OS));
        Read r = read_log(h);
        // Four calls succeeded, but the first changed nothing. The numbers in the texts are the
        // new types in the order of the calls: 3, 0 and 1.
        ASSERT_EQ(r.records.size(), 3u);
        EXPECT_EQ(text_of(r.records[0]), "**** Switched lock to 3 ****\n");
        EXPECT_EQ(text_of(r.records[1]), "**** Switched lock to 0 ****\n");
        EXPECT_EQ(text_of(r.records[2]), "**** Switched lock to 1 ****\n");
        EXPECT_EQ(ulog_core_set_lock(nullptr, 1), ULOG_ERR_BAD_HANDLE);
    });
}

TEST(ULogLockDeathTest, UnknownLockTypeIsFatal) {
    // The whole run is inside the macro, because a death test executes its statement in a child
    // process; the log has to be made there as well. The second argument must match what the child
    // prints as it dies.
    EXPECT_DEATH(run([] {
                     ulog_handle h = make_log(256, "bad lock");
                     ulog_core_set_lock(h, 7);
                 }),
                 "ULogCore");
}

}  // namespace
