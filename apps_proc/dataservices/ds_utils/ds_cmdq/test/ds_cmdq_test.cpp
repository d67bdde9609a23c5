// The command queue on the OS layer in virtual time: order, free after
// execute, the warning threshold, flush, many producers and taking the
// queue down with commands still waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "ds_cmdq.h"
#include "ds_os.h"
#include "memheap.h"
#include "zvrt_test_util.h"

namespace {

// Drives the command queue and ds_os::timed_wait inside a simulated kernel, where sleeping in
// virtual time gives the other threads their turn. Most queue tests follow one path: allocate a
// command whose data pointer leads back to itself, queue it, settle, then compare what the
// callbacks recorded with the expected sequence. A gate signal can hold the first command inside
// its execute function, which keeps later ones waiting while the test counts, flushes or takes
// down the queue. The recorded state is shared between threads without a lock, so the tests read
// it once the command thread has been given time to stop or block.
constexpr xo_ticks kMs = 19200;
constexpr uint16_t kQueuePriority = 50;

// A command that notes what happened to it in its journal.
struct Journal {
    std::vector<std::string> events;
    zvrt_signal gate;   // a held command waits here for bit 1
    // One-shot: the first command to run clears it and waits at the gate, and those after it pass
    // straight through.
    bool hold_first = false;
    std::string thread_name;
};

// The header reaches the queue, while the callbacks get the whole object back through hdr.data.
struct TestCmd {
    ds_cmd hdr;
    Journal *journal;
    int id;
};

int execute(ds_cmd *cmd, void *data) {
    auto *c = static_cast<TestCmd *>(data);
    EXPECT_EQ(&c->hdr, cmd);
    // Noted before the possible wait at the gate, so a held command already shows as "exec" but
    // not yet as "free".
    c->journal->events.push_back("exec " + std::to_string(c->id));
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    c->journal->thread_name = name;
    if (c->journal->hold_first) {
        c->journal->hold_first = false;
        zvrt_signal_wait(&c->journal->gate, 1, ZVRT_SIGNAL_ATTR_WAIT_ALL);
    }
    return 0;
}

void release(ds_cmd *, void *data) {
    auto *c = static_cast<TestCmd *>(data);
    // The journal entry comes first because both the journal pointer and the id live in the block
    // freed next.
    c->journal->events.push_back("free " + std::to_string(c->id));
    sys_free(c);
}

// With with_free false the queue has no function to release the command, so the block stays the
// caller's to free after it has run.
TestCmd *make_cmd(Journal *j, int id, bool with_free = true) {
    auto *c = static_cast<TestCmd *>(sys_malloc(sizeof(TestCmd)));
    *c = TestCmd{{execute, with_free ? release : nullptr, nullptr}, j, id};
    // Set after the assignment above, which would otherwise overwrite it with null.
    c->hdr.data = c;
    return c;
}

// Sleeps 5 ms, 96000 ticks, so that the command thread can work off what is queued or come to rest
// at the gate.
void settle() { zvrt_sleep_basic(5 * kMs); }

template <typename F>
void in_kernel(F &&f) {
    zvrt_test::in_os_kernel(f, 10);
}

std::vector<std::string> texts_with(const std::string &part) {
    std::vector<std::string> out;
    for (const std::string &t : diag_test::drain_texts())
        if (t.find(part) != std::string::npos) out.push_back(t);
    return out;
}

TEST(DsCmdq, CommandsRunInOrderOnTheNamedThreadAndFreeFollowsExecute) {
    in_kernel([] {
        // The cast gives both list entries the type const char *; a plain nullptr would leave the
        // loop's list without a common type. The null entry expects the default thread name
        // "ds_cmdq".
        for (const char *name : {"netmgr_cmdq", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(name ? name : "default");
            Journal j;
            ds_cmdq_info q;
            ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, name), 0);
            EXPECT_EQ(zvrt_thread_get_priority(q.thread), kQueuePriority);
            EXPECT_EQ(q.thread_attr.stack_size, 8192u);
            ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 1)->hdr), 0);
            TestCmd *bare = make_cmd(&j, 2, false);
            ASSERT_EQ(ds_cmdq_enq(&q, &bare->hdr), 0);
            ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 3)->hdr), 0);
            settle();
            // Command 2 has no free function, so its "exec" is followed directly by that of
            // command 3.
            EXPECT_EQ(j.events,
                      (std::vector<std::string>{"exec 1", "free 1", "exec 2", "exec 3", "free 3"}));
            EXPECT_EQ(j.thread_name, name ? name : "ds_cmdq");
            // Only now, after settling, is the command thread done with this block.
            sys_free(bare);
            EXPECT_EQ(q.nel, 0);
            EXPECT_EQ(ds_cmdq_deinit(&q), 0);
        }
    });
}

TEST(DsCmdq, TheMaximumOnlyWarnsAndEveryCommandStillRuns) {
    diag_test::capture_f3();
    in_kernel([] {
        Journal j;
        zvrt_signal_init_default(&j.gate);
        j.hold_first = true;
        ds_cmdq_info q;
        ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, "netmgr_cmdq"), 0);
        ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 0)->hdr), 0);
        // Without this pause command 0 might still be counted as waiting, and the threshold below
        // would be reached one command early.
        settle();   // the thread holds command 0
        ASSERT_EQ(j.events, (std::vector<std::string>{"exec 0"}));
        diag_test::drain_texts();
        // The count is compared before the new command is added. Command 0 is already off the
        // queue, so command 101 finds 100 waiting, which is not above 100; command 102 finds 101
        // and warns, after which nel is 102.
        for (int i = 1; i <= 101; ++i) ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, i)->hdr), 0);
        EXPECT_TRUE(texts_with("exceeds").empty()) << "101 queued: not above 100 before the last";
        ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 102)->hdr), 0);
        EXPECT_EQ(texts_with("exceeds"),
                  (std::vector<std::string>{"Command queue exceeds configured maximum! 101 > 100"}));
        EXPECT_EQ(q.nel, 102);
        zvrt_signal_set(&j.gate, 1);
        settle();
        // Commands 0 to 102 make 103, each leaving an "exec" and a "free" entry: 206 in all,
        // alternating by pair.
        ASSERT_EQ(j.events.size(), 2u * 103);
        for (int i = 0; i <= 102; ++i) {
            EXPECT_EQ(j.events[2 * i], "exec " + std::to_string(i));
            EXPECT_EQ(j.events[2 * i + 1], "free " + std::to_string(i));
        }
        EXPECT_EQ(ds_cmdq_deinit(&q), 0);
        zvrt_signal_destroy(&j.gate);
    });
}

TEST(DsCmdq, FlushFreesTheWaitingWithoutRunningThemAndLeavesTheRunningOne) {
    in_kernel([] {
        Journal j;
        zvrt_signal_init_default(&j.gate);
        j.hold_first = true;
        ds_cmdq_info q;
        ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, nullptr), 0);
        ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 0)->hdr), 0);
        settle();
        for (int i = 1; i <= 3; ++i) ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, i)->hdr), 0);
        ASSERT_EQ(ds_cmdq_flush(&q), 0);
        // Checked without settling, so the flush must have called the free functions itself before
        // returning, in queue order.
        EXPECT_EQ(j.events, (std::vector<std::string>{"exec 0", "free 1", "free 2", "free 3"}));
        EXPECT_EQ(q.nel, 0);
        // An empty queue has its tail back at the head node, ready for the next command to be
        // linked there.
        EXPECT_EQ(q.tail, q.head);
        zvrt_signal_set(&j.gate, 1);
        settle();
        EXPECT_EQ(j.events.back(), "free 0") << "the running one finishes as usual";
        EXPECT_EQ(j.events.size(), 5u);
        // The queue still works after a flush.
        ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 4)->hdr), 0);
        settle();
        // Five entries so far, plus "exec 4" and "free 4". The gate flag was used up by command 0,
        // so command 4 does not wait.
        EXPECT_EQ(j.events.size(), 7u);
        EXPECT_EQ(ds_cmdq_deinit(&q), 0);
        zvrt_signal_destroy(&j.gate);
    });
}

// Three producers at the command thread's priority, taking turns: every
// command runs once, and each producer's in the order it queued them.
struct Producer {
    ds_cmdq_info *q;
    int who;
    int count;
    // Refused commands are counted here and checked by the test once the producers have finished.
    int failed;
    // One counter shared by the three producers; each adds 1 as its last step.
    int *done;
};

struct SeqCmd {
    ds_cmd hdr;
    int who;
    int seq;
};

// One list per producer, filled on the command thread. Being globals, they are cleared at the
// start of the test so that a repeated run does not see old entries.
std::vector<int> g_seen[3];
int g_out_of_order;

int seq_execute(ds_cmd *, void *data) {
    auto *c = static_cast<SeqCmd *>(data);
    std::vector<int> &seen = g_seen[c->who];
    // Catches gaps and repeats alike: after 4, both 6 and a second 4 count as out of order. The
    // first entry is not checked here; the test's checks on size and last value cover it, since
    // 10000 unbroken steps ending at 9999 must begin at 0.
    if (!seen.empty() && seen.back() + 1 != c->seq) ++g_out_of_order;
    seen.push_back(c->seq);
    return 0;
}

// Frees the pointer it is given as a whole block, so hdr.data must be the start of the allocation.
// The chained commands below rely on the same rule.
void seq_free(ds_cmd *, void *data) { sys_free(data); }

void produce(void *arg) {
    auto *p = static_cast<Producer *>(arg);
    for (int i = 0; i < p->count; ++i) {
        auto *c = static_cast<SeqCmd *>(sys_malloc(sizeof(SeqCmd)));
        *c = SeqCmd{{seq_execute, seq_free, nullptr}, p->who, i};
        c->hdr.data = c;
        if (ds_cmdq_enq(p->q, &c->hdr) != 0) ++p->failed;
        // Yields at 0, 37, 74 and so on, so that the producers' commands become interleaved rather
        // than arriving as three solid runs.
        if (i % 37 == 0) zvrt_thread_yield();
    }
    ++*p->done;
}

TEST(DsCmdq, ThreeProducersOfTenThousandEachSeeEveryCommandRunOnceInTheirOrder) {
    in_kernel([] {
        constexpr int kEach = 10000;
        for (auto &s : g_seen) s.clear();
        g_out_of_order = 0;
        ds_cmdq_info q;
        ASSERT_EQ(ds_cmdq_init(&q, 100, 20, "netmgr_cmdq"), 0);
        int done = 0;
        // The producers hold pointers into this stack frame, so the test has to wait for all three
        // before it leaves.
        Producer p[3] = {{&q, 0, kEach, 0, &done}, {&q, 1, kEach, 0, &done},
                         {&q, 2, kEach, 0, &done}};
        zvrt_thread t[3];
        for (int i = 0; i < 3; ++i) {
            t[i] = zvrt_test::spawn("producer", 20, produce, &p[i]);
            ASSERT_NE(t[i], nullptr);
        }
        while (done != 3 || q.nel != 0) settle();
        // A command leaves the count before it runs, so nel can be 0 while the last one is still
        // executing. This pause lets it finish and be freed.
        settle();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p[i].failed, 0);
            ASSERT_EQ(g_seen[i].size(), size_t(kEach)) << i;
            EXPECT_EQ(g_seen[i].back(), kEach - 1);
        }
        EXPECT_EQ(g_out_of_order, 0);
        EXPECT_EQ(ds_cmdq_deinit(&q), 0);
    });
}

// Taking the queue down while a command runs and others wait: the running
// one finishes, the waiting ones are freed unrun, and the thread is gone
// before the queue's objects are.
void open_gate_later(void *arg) {
    // Long enough, at 20 ms, for the test to enter ds_cmdq_deinit while command 0 is still held.
    zvrt_sleep_basic(20 * kMs);
    zvrt_signal_set(static_cast<zvrt_signal *>(arg), 1);
}

TEST(DsCmdq, DeinitWaitsForTheThreadAndFreesWhatWaits) {
    in_kernel([] {
        Journal j;
        zvrt_signal_init_default(&j.gate);
        j.hold_first = true;
        ds_cmdq_info q;
        ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, nullptr), 0);
        ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, 0)->hdr), 0);
        settle();
        for (int i = 1; i <= 10; ++i) ASSERT_EQ(ds_cmdq_enq(&q, &make_cmd(&j, i)->hdr), 0);
        // Copied now because the handle is needed for the join check after the queue has been
        // taken down.
        const zvrt_thread thread = q.thread;
        ASSERT_NE(zvrt_test::spawn("opener", 60, open_gate_later, &j.gate), nullptr);
        ASSERT_EQ(ds_cmdq_deinit(&q), 0);
        settle();   // the thread's own end, after its last touch of the queue
        // "free 0" stands ahead of the others, unlike in the flush test: the waiting commands are
        // freed only after the running one has finished.
        std::vector<std::string> want = {"exec 0", "free 0"};
        for (int i = 1; i <= 10; ++i) want.push_back("free " + std::to_string(i));
        EXPECT_EQ(j.events, want);
        EXPECT_EQ(zvrt_thread_join(thread, nullptr), ZVRT_ENOTFOUND) << "no thread is left";
        EXPECT_EQ(q.head, nullptr);
        EXPECT_EQ(q.nel, 0);
        // The gate must outlast the opener's call that sets it.
        settle();   // the opener has ended
        zvrt_signal_destroy(&j.gate);

        // An idle queue goes down at once.
        ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, nullptr), 0);
        // Lets the new thread start and go idle, so that the take-down meets a thread with nothing
        // to run.
        settle();
        EXPECT_EQ(ds_cmdq_deinit(&q), 0);
    });
}

// A command may queue further commands on its own queue.
struct Chain {
    ds_cmd hdr;
    ds_cmdq_info *q;
    // Commands still to follow this one. Starting at 4 yields five runs, and the one that finds 0
    // queues nothing.
    int left;
    std::vector<int> *ran;
};

int chain_execute(ds_cmd *, void *data) {
    auto *c = static_cast<Chain *>(data);
    c->ran->push_back(c->left);
    if (c->left > 0) {
        // Each link is a block of its own, since the current one is passed to seq_free once this
        // function returns. The queue and result pointers are copied over, so the new command
        // needs nothing from its predecessor.
        auto *next = static_cast<Chain *>(sys_malloc(sizeof(Chain)));
        *next = Chain{{chain_execute, seq_free, nullptr}, c->q, c->left - 1, c->ran};
        next->hdr.data = next;
        // Runs on the command thread itself, so queuing must work while a command is executing.
        EXPECT_EQ(ds_cmdq_enq(c->q, &next->hdr), 0);
    }
    return 0;
}

TEST(DsCmdq, ACommandMayQueueMoreOnItsOwnQueue) {
    in_kernel([] {
        std::vector<int> ran;
        ds_cmdq_info q;
        ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, nullptr), 0);
        auto *first = static_cast<Chain *>(sys_malloc(sizeof(Chain)));
        *first = Chain{{chain_execute, seq_free, nullptr}, &q, 4, &ran};
        first->hdr.data = first;
        ASSERT_EQ(ds_cmdq_enq(&q, &first->hdr), 0);
        settle();
        EXPECT_EQ(ran, (std::vector<int>{4, 3, 2, 1, 0}));
        EXPECT_EQ(ds_cmdq_deinit(&q), 0);
    });
}

TEST(DsCmdq, BadArgumentsAreRefusedAndLogged) {
    diag_test::capture_f3();
    in_kernel([] {
        // Zeroed so that the calls on a queue never initialised see defined values rather than
        // stack leftovers.
        ds_cmdq_info q = {};
        EXPECT_EQ(ds_cmdq_join_thread(&q), -1);
        EXPECT_EQ(ds_cmdq_init(nullptr, 1, kQueuePriority, nullptr), -1);
        EXPECT_EQ(ds_cmdq_join_thread(nullptr), -1);
        EXPECT_EQ(ds_cmdq_flush(nullptr), -1);
        EXPECT_EQ(ds_cmdthrd_deinit(nullptr), -1);
        EXPECT_EQ(ds_cmdq_deq(nullptr), nullptr);
        EXPECT_EQ(ds_cmdq_deinit(&q), -1) << "never initialised";
        ASSERT_EQ(ds_cmdq_init(&q, 100, kQueuePriority, nullptr), 0);
        EXPECT_EQ(ds_cmdq_join_thread(&q), 0);
        // Lives on the stack and has no free function. It must be refused, and nel staying 0
        // confirms that no pointer to it was left in the queue.
        ds_cmd no_exec = {nullptr, nullptr, nullptr};
        no_exec.data = &no_exec;
        EXPECT_EQ(ds_cmdq_enq(&q, &no_exec), -1);
        EXPECT_EQ(ds_cmdq_enq(&q, nullptr), -1);
        EXPECT_EQ(q.nel, 0);
        EXPECT_EQ(ds_cmdq_deinit(&q), 0);
        const std::vector<std::string> t = diag_test::drain_texts();
        // Looks for each text anywhere in the log, so other messages and their order do not
        // matter.
        for (const char *want :
             {"Command thread not initialized", "ds_cmdq_init: Bad Param cmdq NULL",
              "ds_cmdq_join_thread: Bad Param cmdq NULL", "ds_cmdq_flush Bad Param cmdq NULL",
              "ds_cmdthrd_deinit: Bad Param cmdq NULL", "ds_cmdq_deq: Bad Param cmdq NULL",
              "ds_cmdq_enq: Bad Param cmd->execute_f NULL"})
            EXPECT_NE(std::find(t.begin(), t.end(), want), t.end()) << want;
    });
}

TEST(DsOs, TimedWaitGivesTheOsTimeOutAndHoldsTheMutexAgain) {
    in_kernel([] {
        zvrt_signal s;
        zvrt_mutex m;
        ASSERT_EQ(ds_os::signal_init(&s), 0);
        ASSERT_EQ(ds_os::mutex_init(&m), 0);
        ASSERT_EQ(ds_os::mutex_lock(&m), 0);
        // No bit has been set, so the full 30 ms, 576000 ticks, pass before the time-out.
        EXPECT_EQ(ds_os::timed_wait(&s, &m, 30), ZVRT_ETIMEDOUT);
        // Calls the OS layer directly: the unlock succeeding is the evidence that timed_wait took
        // the mutex back.
        EXPECT_EQ(zvrt_mutex_unlock(&m), 0) << "held again";
        ASSERT_EQ(ds_os::mutex_lock(&m), 0);
        // Set before the wait begins. The signal keeps the bit, so the wait below finds it and
        // answers 0 instead of timing out.
        ASSERT_EQ(ds_os::signal_set(&s, 1), 0);
        EXPECT_EQ(ds_os::timed_wait(&s, &m, 30), 0);
        ds_os::mutex_unlock(&m);
        ds_os::mutex_destroy(&m);
        ds_os::signal_destroy(&s);
    });
}

}  // namespace
