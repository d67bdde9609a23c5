// Message tasks: order, one message at a time, ending with messages queued,
// the pending warning, refused messages and the threads' OS identity.
#include <gtest/gtest.h>

#include "loc_fw_test_util.h"
#include "zvrt_guard.h"
#include "zvrt_test_util.h"

namespace {

using namespace loc_fw_test;

// Drives message tasks from the outside and reads the results from a Journal, where each RecMsg
// notes its run and its deletion. Most cases first send a blocking message and wait until it has
// started, which holds the task still while more messages queue behind it; opening the gate then
// lets the task go on. The sleeps give the task time to finish before the journal is checked. This
// counter is shared by the cases that use CountedTask, so each of them sets it to 0 first.
int g_tasks_deleted;

// Counts the deletion of the task object itself. The destructor is protected, so a test cannot
// delete the task and has to end it through destroy().
class CountedTask : public MsgTask {
public:
    using MsgTask::MsgTask;

protected:
    ~CountedTask() override { ++g_tasks_deleted; }
};

// Shared by the three sender threads; next hands out the message ids across all of them.
struct Senders {
    MsgTask *task;
    Journal *journal;
    zvrt_mutex order;   // the send index and the send itself, as one step
    int next = 0;
    int finished = 0;
};

void sender(void *p) {
    auto *s = static_cast<Senders *>(p);
    for (int i = 0; i < 20; ++i) {
        {
            // Without the lock a thread could take id 5, lose the processor, and have id 6 sent
            // ahead of it; the ids would then no longer show the send order.
            zvrt::MutexGuard lock(&s->order);
            s->task->sendMsg(new RecMsg(s->journal, s->next++));
        }
        zvrt_thread_yield();
        // Sleeps at i = 0, 3, 6 and so on, seven times in 20 rounds, so the threads interleave in
        // changing patterns.
        if (i % 3 == 0) sleep_ms(1);
    }
    ++s->finished;
}

TEST(MsgTask, MessagesFromThreeThreadsRunOneAtATimeInSendOrder) {
    with_framework([] {
        Journal j;
        Senders s{new MsgTask("LocHalWorker"), &j, {}};
        zvrt_mutex_init(&s.order);
        // Senders above and below the task's priority.
        zvrt_test::spawn("send-a", 100, sender, &s);
        zvrt_test::spawn("send-b", 121, sender, &s);
        zvrt_test::spawn("send-c", 140, sender, &s);
        while (s.finished < 3 || j.procs.size() < 60) sleep_ms(5);
        // Three senders with 20 messages each give the ids 0 to 59, and the procs must have run in
        // exactly that order.
        std::vector<int> expected(60);
        for (int i = 0; i < 60; ++i) expected[i] = i;
        EXPECT_EQ(j.procs, expected);
        EXPECT_FALSE(j.overlapped);
        EXPECT_EQ(j.deleted, 60);
        s.task->destroy();
        zvrt_mutex_destroy(&s.order);
    });
}

TEST(MsgTask, DestroyEndsAfterTheRunningMessageAndDeletesTheRestUnrun) {
    with_framework([] {
        Journal j;
        g_tasks_deleted = 0;
        MsgTask *task = new CountedTask("LocHalWorker");
        task->sendMsg(new RecMsg(&j, 0, true));
        // Message 0 must be running, not just queued, before the task is ended; otherwise it could
        // be deleted unrun like the others.
        j.waitStarted();
        for (int i = 1; i <= 5; ++i) task->sendMsg(new RecMsg(&j, i));
        struct Ender {
            MsgTask *task;
            bool done = false;
        } ender{task};
        // The joining destroy waits for the message in progress.
        zvrt_test::spawn("ender", 20, [](void *p) {
            auto *e = static_cast<Ender *>(p);
            e->task->destroy(true);
            e->done = true;
        }, &ender);
        sleep_ms(50);
        // Message 0 still waits at the gate, so the join cannot have returned.
        EXPECT_FALSE(ender.done);
        j.open();
        sleep_ms(50);
        EXPECT_TRUE(ender.done);
        EXPECT_EQ(j.procs, std::vector<int>{0});
        // Message 0 after its run, plus the five that were still queued.
        EXPECT_EQ(j.deleted, 6);
        EXPECT_EQ(g_tasks_deleted, 1);
    });
}

// A message may end its own task: the join is skipped (it would wait for
// itself), the messages after it are deleted unrun, and the task goes.
TEST(MsgTask, AMessageThatDestroysItsOwnTaskEndsItCleanly) {
    with_framework([] {
        Journal j;
        g_tasks_deleted = 0;
        // Records id 100 through RecMsg::proc first, then ends the task that is running it.
        class Suicide : public RecMsg {
        public:
            Suicide(Journal *j, MsgTask *t) : RecMsg(j, 100), mTaskToEnd(t) {}
            void proc() const override {
                RecMsg::proc();
                mTaskToEnd->destroy(true);
            }

        private:
            MsgTask *mTaskToEnd;
        };
        MsgTask *task = new CountedTask("LocHalWorker");
        // Holds the task until the next three messages are queued, so 1 and 2 are sure to sit
        // behind the one that ends the task.
        task->sendMsg(new RecMsg(&j, 0, true));
        j.waitStarted();
        task->sendMsg(new Suicide(&j, task));
        task->sendMsg(new RecMsg(&j, 1));
        task->sendMsg(new RecMsg(&j, 2));
        j.open();
        sleep_ms(50);
        EXPECT_EQ(j.procs, (std::vector<int>{0, 100}));
        // Ids 0, 100, 1 and 2: two were run and two were not, yet each is deleted.
        EXPECT_EQ(j.deleted, 4);
        EXPECT_EQ(g_tasks_deleted, 1);
    });
}

TEST(MsgTask, ElevenPendingMessagesWarnAndAllStillRun) {
    with_framework([] {
        Journal j;
        MsgTask *task = new MsgTask("vorn-loc-api");
        task->sendMsg(new RecMsg(&j, 0, true));
        j.waitStarted();
        // Empties the log, so the checks below see just the messages logged from here on.
        diag_test::drain_texts();
        for (int i = 1; i <= 10; ++i) task->sendMsg(new RecMsg(&j, i));
        // The running message 0 no longer counts as pending. Ten is still quiet; the eleventh
        // brings the warning.
        EXPECT_EQ(task->pendingCount(), 10u);
        EXPECT_FALSE(logged_containing(diag_test::drain_texts(), "messages pending"));
        task->sendMsg(new RecMsg(&j, 11));
        EXPECT_EQ(task->pendingCount(), 11u);
        EXPECT_TRUE(logged_containing(diag_test::drain_texts(), "sendMsg: 11 messages pending"));
        j.open();
        sleep_ms(50);
        // The blocker and ids 1 to 11.
        EXPECT_EQ(j.procs.size(), 12u);
        EXPECT_EQ(task->pendingCount(), 0u);
        task->destroy();
    });
}

TEST(MsgTask, EveryLocationThreadIsLocationAtPriority121With20480Bytes) {
    with_framework([] {
        struct Seen {
            std::string name;
            int32_t priority = -1;
            uint32_t stack = 0;
        };
        static Seen seen[2];
        // proc() is const, so what it finds is written through a pointer to a Seen outside the
        // message, which also outlives it.
        class Identify : public LocMsg {
        public:
            explicit Identify(Seen *s) : mS(s) {}
            void proc() const override {
                mS->name = timer_test::thread_name();
                mS->priority = zvrt_thread_get_priority(zvrt_thread_get_id());
                mS->stack = reinterpret_cast<TX_THREAD *>(zvrt_thread_get_id())->stack_size;
            }

        private:
            Seen *mS;
        };
        MsgTask *a = new MsgTask("LocHalWorker");
        MsgTask *b = new MsgTask("VornNtpDownloadMsgTask");
        a->sendMsg(new Identify(&seen[0]));
        b->sendMsg(new Identify(&seen[1]));
        sleep_ms(10);
        // The two tasks were given different names, but their threads carry the same name,
        // priority and stack size.
        for (const Seen &s : seen) {
            EXPECT_EQ(s.name, "location");
            EXPECT_EQ(s.priority, 121);
            EXPECT_EQ(s.stack, 20480u);
        }
        a->destroy();
        b->destroy();
    });
}

TEST(MsgTask, AMessageTheTaskCannotTakeIsDeletedUnrun) {
    with_framework([] {
        Journal j;
        static std::string asked;
        // Stands in for the thread creator and fails. It captures nothing, so that it converts to
        // a plain function pointer, which is why asked is static.
        auto no_thread = [](const char *name, void *(*)(void *), void *) -> zvrt_thread {
            asked = name;
            return nullptr;
        };
        MsgTask *task = new MsgTask(no_thread, "pcid-loc-api");
        EXPECT_EQ(asked, "pcid-loc-api");
        EXPECT_FALSE(task->hasThread());
        // With no thread to run it, the message is deleted by the time sendMsg returns; the null
        // message after it adds nothing to the count.
        task->sendMsg(new RecMsg(&j, 1));
        task->sendMsg(nullptr);
        EXPECT_EQ(j.deleted, 1);
        EXPECT_TRUE(j.procs.empty());
        task->destroy();   // without a thread: at once
    });
}

}  // namespace
