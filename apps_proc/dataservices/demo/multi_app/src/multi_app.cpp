// The multi-application harness: "-app" splitting, command records, the
// two application tasks and their dispatchers.
#include <stdlib.h>
#include <string.h>

#include "demo_utils.h"
#include "multi_app.h"
#include "multi_app_state.h"

namespace multi_app {

// Splits a console line into one or two halves, each addressed to a demo application, and runs
// each half on that application's own task. The console side turns a half into a heap record and
// posts it; the task wakes, takes the record off its queue, finds the work by command id and
// reports the result. Both sides share g_apps, whose started and busy flags decide whether a post
// is queued, discarded or refused. Word texts are heap copies that pass from split to record to
// work function. zvcli_demo_start_tasks must come first, since earlier records are discarded.
Harness g_apps;

namespace {

constexpr const char *kHarnessFile = "multi_app_test.c";
constexpr uint32_t kLog = 4;
constexpr uint32_t kLogError = 8;
// The bit says that the queue may hold something, not how many records, which is why dispatch
// empties the whole queue on one wake-up.
constexpr uint32_t kWakeBit = 1u;
constexpr uint32_t kTaskStack = 16384;
// Indexed by application, like the two name tables below. A larger kApps would still compile, but
// would give the new entries priority 0 and null names.
constexpr uint16_t kTaskPriority[kApps] = {150, 148};
constexpr const char *kTaskName[kApps] = {"Multi Thread 0", "Multi Thread 1"};
constexpr const char *kQueueFile[kApps] = {"multi_app_cmdq_1.c", "multi_app_cmdq_2.c"};

#define HARNESS_LOG(level, ...) demo_diag_printf(kHarnessFile, __LINE__, level, __VA_ARGS__)
// Picks the log's file name by index, so app must be below kApps.
#define TASK_LOG(app, level, ...) demo_diag_printf(kQueueFile[app], __LINE__, level, __VA_ARGS__)

void print_error(const char *text) {
    demo_print_text(2, "\r\n");
    demo_print_text(uint32_t(strlen(text)), text);
    demo_print_text(2, "\r\n");
}

// Each pointer is nulled after the free, so a second pass over the same array does no harm.
void release_words(zvcli_parameter *words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        free(words[i].text);
        words[i].text = nullptr;
    }
}

// Copies count words into a half; false without memory (what was copied
// stays counted, for release).
bool copy_words(zvcli_parameter *to, uint32_t *count, const zvcli_parameter *from, uint32_t n) {
    // The test on *count keeps a half within its 21 slots; words beyond them are left out and the
    // result is still true. A null text becomes an empty string, so each copied entry has a text.
    for (uint32_t i = 0; i < n && *count < MULTI_APP_WORDS_MAX; ++i) {
        const size_t length = from[i].text != nullptr ? strlen(from[i].text) : 0;
        char *text = static_cast<char *>(malloc(length + 1));
        if (text == nullptr) return false;
        if (length > 0) memcpy(text, from[i].text, length);
        text[length] = '\0';
        to[*count] = zvcli_parameter{text, from[i].value, from[i].value_valid};
        ++*count;
    }
    return true;
}

// Also fits a partly built split: it starts out cleared and copy_words counts a word only once its
// copy exists, so the counts cover just the texts there are to free.
void release_split(multi_app_split *split) {
    release_words(split->words_a, split->count_a);
    release_words(split->words_b, split->count_b);
    free(split);
}

// The record of one half; false when it was not queued.
int32_t queue_half(const multi_app_split *split, uint32_t app, uint32_t count, zvcli_parameter *words) {
    multi_app_command *cmd = multi_app_get_cmd_buffer();
    if (cmd == nullptr) {
        release_words(words, count);
        return 1;
    }
    // A record holds 20 words: a half of 21 keeps 20, and the count says
    // so; the word left out goes now.
    const uint32_t kept = count < MULTI_APP_PARAMS_MAX ? count : MULTI_APP_PARAMS_MAX;
    cmd->link = nullptr;
    // The split stores the id plus 1, so application 1 arrives here as 2.
    cmd->app_id = app - 1;
    cmd->param_count = kept;
    // The record comes from malloc uncleared, so the slots no word fills are zeroed here.
    memset(cmd->params, 0, sizeof cmd->params);
    // Copies the entries, not the strings: record and half point to the same texts from here on.
    memcpy(cmd->params, words, kept * sizeof(zvcli_parameter));
    release_words(words + kept, count - kept);
    cmd->payload = nullptr;
    cmd->cmd_id = split->cmd_id;
    cmd->row_table = split->row_table;
    cmd->row_number = split->row_number;
    const int32_t posted = multi_app_post_cmd(cmd);
    // A refused record's words were released with it.
    return posted;
}

// Leaves the words' texts alone; they must have been released before, by the caller or by the work
// function. The payload has to be null or a heap block.
void release_command(multi_app_command *cmd) {
    free(cmd->payload);
    free(cmd);
}

// Ids 12 and 61 are refused on both applications and 97 on application 1 only, even if a work
// function is set for them. Ids with payload work are handled before this test is reached.
bool id_unhandled(uint32_t app, uint8_t id) { return id == 12 || id == 61 || (app == 1 && id == 97); }

// Row numbers start at 4, so row_number 6 selects row_table[2]; a smaller number would index
// before the table. Results other than 0, 1 and 2 print nothing.
void report(uint32_t app, int32_t result, const multi_app_command *cmd) {
    if (result == 0) {
        zvcli_printf(nullptr, "Successfully processed the command on App %d\n", int(app));
    } else if (result == 1) {
        zvcli_printf(nullptr, "Failed to process the command on App %d\n", int(app));
    } else if (result == 2 && cmd->row_table != nullptr && cmd->row_number >= 4) {
        zvcli_print_usage(int32_t(cmd->row_number), &cmd->row_table[cmd->row_number - 4]);
    }
}

// multi_app_dequeue_cmd_t1 and multi_app_dequeue_cmd_t2, one for both tasks.
multi_app_command *dequeue(uint32_t app) {
    TaskState &t = g_apps.task[app];
    TASK_LOG(app, kLog, "multi_app_dequeue_cmd_t%u called", unsigned(app + 1));
    zvrt_mutex_lock(&t.lock);
    multi_app_command *cmd = t.head;
    if (cmd != nullptr) {
        t.head = cmd->link;
        // enqueue looks at tail to choose between appending and starting a new list. A tail left
        // pointing at the removed record would make it link the next command to freed memory and
        // leave head null.
        if (t.head == nullptr) t.tail = nullptr;
        --t.count;
    }
    const uint32_t left = t.count;
    zvrt_mutex_unlock(&t.lock);
    TASK_LOG(app, kLog, "Cmd ptr: 0x%x, num rem cmds: Multi App Q count: %d", unsigned(uintptr_t(cmd)), int(left));
    return cmd;
}

// multi_app_dispatch_t1 and multi_app_dispatch_t2, one for both tasks.
void dispatch(uint32_t app) {
    // Runs until the queue is empty, because several posts can merge into one wake-up.
    for (multi_app_command *cmd; (cmd = dequeue(app)) != nullptr;) {
        TASK_LOG(app, kLog, "Command ptr: 0x%x, cmd_id: %d", unsigned(uintptr_t(cmd)), int(cmd->cmd_id));
        // Ids 1 to 109 pass. The check comes before busy is raised, so the early exit has no flag
        // to lower.
        if (cmd->cmd_id == 0 || cmd->cmd_id > MULTI_APP_CMD_ID_MAX) {
            TASK_LOG(app, kLog, "Command ID Range check failed");
            release_words(cmd->params, cmd->param_count < MULTI_APP_PARAMS_MAX ? cmd->param_count : MULTI_APP_PARAMS_MAX);
            release_command(cmd);
            continue;
        }
        g_apps.current_app = cmd->app_id;
        // While this is set, multi_app_post_cmd refuses commands for the application. Both paths
        // below lower it again after the report; an exit that forgot to would block the
        // application for good.
        g_apps.busy[app].store(true);
        // Payload ids never reach the word-based work below. A record without a payload counts as
        // failed, MULTI_APP_NO_REPORT keeps the console silent, and other nonzero results are
        // reported as 1, so no usage is printed here.
        if (const multi_app_payload_fn payload_work = payload_work_of(cmd->cmd_id); payload_work != nullptr) {
            const int32_t result = cmd->payload != nullptr ? payload_work(cmd->payload, app) : 1;
            if (result != MULTI_APP_NO_REPORT) report(app, result == 0 ? 0 : 1, cmd);
            g_apps.busy[app].store(false);
            release_command(cmd);
            continue;
        }
        const multi_app_work_fn work = id_unhandled(app, cmd->cmd_id) ? nullptr : work_of(cmd->cmd_id);
        if (work == nullptr) {
            TASK_LOG(app, kLogError, "Command ID %d not handled", int(cmd->cmd_id));
            // No work function runs in this branch, so nobody else would free the texts; in the
            // other branch the work function does it.
            release_words(cmd->params, cmd->param_count);
            report(app, 1, cmd);
        } else {
            report(app, work(cmd->param_count, cmd->params, cmd->app_id), cmd);
        }
        g_apps.busy[app].store(false);
        release_command(cmd);
    }
}

// multi_app_task_entry_t1 and multi_app_task_entry_t2, one for both tasks; its
// loop is multi_app_signal_wait_t1.
void task_entry(uint32_t app) {
    TaskState &t = g_apps.task[app];
    TASK_LOG(app, kLog, "multi_app_task_entry_t%u \n", unsigned(app + 1));
    TASK_LOG(app, kLog, "multi_app_signal_wait_t%u \n", unsigned(app + 1));
    for (;;) {
        zvrt_signal_wait(&t.wake, kWakeBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        zvrt_mutex_lock(&t.lock);
        // Cleared before the queue is emptied, not after. A record posted during dispatch then
        // sets the bit again and the next wait returns at once; clearing afterwards could wipe out
        // that signal and leave the record waiting for a later post.
        zvrt_signal_clear(&t.wake, kWakeBit);
        zvrt_mutex_unlock(&t.lock);
        dispatch(app);
    }
}

// Appends at the tail, so records run in the order they were posted. The link is reset because the
// record becomes the last one and dequeue follows link to find the next.
void enqueue(uint32_t app, multi_app_command *cmd) {
    if (cmd == nullptr) return;
    TaskState &t = g_apps.task[app];
    zvrt_mutex_lock(&t.lock);
    const uint32_t before = t.count;
    cmd->link = nullptr;
    if (t.tail != nullptr)
        t.tail->link = cmd;
    else
        t.head = cmd;
    t.tail = cmd;
    const uint32_t now = ++t.count;
    zvrt_mutex_unlock(&t.lock);
    TASK_LOG(app, kLog, "Cmd_ptr: 0x%x with cmd_id: %d, posted to int Q,num cmds already in Q: %d",
             unsigned(uintptr_t(cmd)), int(cmd->cmd_id), int(before));
    TASK_LOG(app, kLog, "Num commands in internal Q now: %d", int(now));
}

void wake(uint32_t app) {
    TaskState &t = g_apps.task[app];
    TASK_LOG(app, kLog, "multi_app_set_signal_t%u \n", unsigned(app + 1));
    // Same lock as the clear in task_entry, so setting and clearing the bit do not overlap.
    zvrt_mutex_lock(&t.lock);
    zvrt_signal_set(&t.wake, kWakeBit);
    zvrt_mutex_unlock(&t.lock);
}

}  // namespace

}  // namespace multi_app

using namespace multi_app;

// The first pass checks each "-app" and notes its position, the second copies the words; the
// caller's words stay the caller's. On success the caller owns the split, which
// multi_app_queue_split_cmd releases.
extern "C" multi_app_split *multi_app_parse_app_option(uint32_t count, zvcli_parameter *params, uint32_t keep_id) {
    auto *split = static_cast<multi_app_split *>(calloc(1, sizeof(multi_app_split)));
    if (split == nullptr) return nullptr;
    if (params == nullptr) count = 0;
    uint32_t at[3] = {};
    uint32_t options = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (params[i].text == nullptr || strcmp(params[i].text, "-app") != 0) continue;
        // The position is tested first, so a trailing "-app" does not read past the last word.
        if (i + 1 >= count || params[i + 1].value_valid == 0) {
            HARNESS_LOG(kLogError, "-app option should be followed by a valid integer specifying the App ID.");
            print_error("ERROR : -app option should be followed by a valid integer specifying the App ID");
            release_split(split);
            return nullptr;
        }
        if (params[i + 1].value != 0 && params[i + 1].value != 1) {
            HARNESS_LOG(kLogError, "App ID is not valid!! Valid Ids are: 0/1.");
            print_error("ERROR : App ID is not valid!! Valid Ids are: 0/1");
            release_split(split);
            return nullptr;
        }
        // Positions past the third are not stored but still counted, so the limit check below sees
        // them without the array overflowing.
        if (options < 3) at[options] = i;
        ++options;
    }
    if (options > 2) {
        HARNESS_LOG(kLogError, "Can give -app option atmost TWICE.");
        print_error("ERROR : Can give -app option atmost TWICE");
        release_split(split);
        return nullptr;
    }
    // The words an option takes away: "-app" and, unless the id stays, its id.
    const uint32_t taken = keep_id != 0 ? 1 : 2;
    bool copied = true;
    if (options == 0) {
        // Without "-app" the whole line goes to application 0, stored as 1. With keep_id the first
        // word is the id, so "1 ping" gives app_a 2; if it is not a number, app_a stays 0 and
        // nothing is copied or queued. The id's range is left to multi_app_post_cmd.
        if (keep_id == 0 || count == 0) {
            split->app_a = 1;
        } else if (params[0].value_valid != 0) {
            split->app_a = uint32_t(params[0].value) + 1;
        }
        if (split->app_a != 0) copied = copy_words(split->words_a, &split->count_a, params, count);
    } else {
        // For "-app 0 ping -app 1 stats" the options stand at 0 and 3. With keep_id 0 the halves
        // are "ping" and "stats"; with keep_id 1 they are "0 ping" and "1 stats". Words before the
        // first "-app" go to neither half.
        const uint32_t end_a = options == 2 ? at[1] : count;
        split->app_a = uint32_t(params[at[0] + 1].value) + 1;
        // The clamp keeps the unsigned difference end_a - from_a from wrapping round to a huge
        // word count.
        const uint32_t from_a = at[0] + taken < end_a ? at[0] + taken : end_a;
        copied = copy_words(split->words_a, &split->count_a, params + from_a, end_a - from_a);
        if (options == 2 && copied) {
            split->app_b = uint32_t(params[at[1] + 1].value) + 1;
            const uint32_t from_b = at[1] + taken < count ? at[1] + taken : count;
            copied = copy_words(split->words_b, &split->count_b, params + from_b, count - from_b);
        }
    }
    if (!copied) {
        release_split(split);
        return nullptr;
    }
    return split;
}

// Consumes the split in every case. Null gives 1, so the result of a failed parse can be passed
// straight in; a split that names no application queues nothing and gives 0.
extern "C" int32_t multi_app_queue_split_cmd(multi_app_split *split) {
    if (split == nullptr) return 1;
    int32_t result = 0;
    if (split->app_a != 0) {
        result = queue_half(split, split->app_a, split->count_a, split->words_a);
        split->count_a = 0;  // the record, or the release, has them now
    }
    if (split->app_b != 0) {
        result = queue_half(split, split->app_b, split->count_b, split->words_b);
        split->count_b = 0;
    }
    release_split(split);
    return result;
}

extern "C" multi_app_command *multi_app_get_cmd_buffer(void) {
    HARNESS_LOG(kLog, "multi_app_get_cmd_buffer \n ");
    auto *cmd = static_cast<multi_app_command *>(malloc(sizeof(multi_app_command)));
    if (cmd == nullptr) HARNESS_LOG(kLog, "Command buffer allocation failed");
    return cmd;
}

// Owns the record from the call on: it is either queued for the task or freed here together with
// its texts. The id's range is checked first because the id indexes the started and busy flags.
extern "C" int32_t multi_app_post_cmd(multi_app_command *cmd) {
    if (cmd == nullptr) return 1;
    const uint32_t app = cmd->app_id;
    if (app >= kApps) {
        HARNESS_LOG(kLog, "Application id is not valid!! \n");
        release_words(cmd->params, cmd->param_count);
        release_command(cmd);
        return 1;
    }
    if (!g_apps.started[app]) {
        HARNESS_LOG(kLog, "Application %u not registerd ", unsigned(app));
        release_words(cmd->params, cmd->param_count);
        release_command(cmd);
        return 0;
    }
    // dispatch raises the flag when it takes a record up, not when one is queued, so records
    // posted before that line up in the queue.
    if (g_apps.busy[app].load()) {
        HARNESS_LOG(kLogError, "Cannot run the current command on App %u as the previous command is in process\n",
                    unsigned(app));
        print_error(app == 0 ? "ERROR : Cannot run the current command on App 0 as the previous command is in process"
                             : "ERROR : Cannot run the current command on App 1 as the previous command is in process");
        release_words(cmd->params, cmd->param_count);
        release_command(cmd);
        return 1;
    }
    HARNESS_LOG(kLog, "Enqueue the command into the command queue. ");
    // The record has to be in the queue before the signal; a task woken earlier could find nothing
    // and go back to waiting.
    enqueue(app, cmd);
    wake(app);
    return 0;
}

// These four queue and signal as separate steps and bypass the started and busy checks of
// multi_app_post_cmd. Enqueue first, then signal.
extern "C" void multi_app_enqueue_cmd_t1(multi_app_command *cmd) { enqueue(0, cmd); }
extern "C" void multi_app_set_signal_t1(void) { wake(0); }
extern "C" void multi_app_enqueue_cmd_t2(multi_app_command *cmd) { enqueue(1, cmd); }
extern "C" void multi_app_set_signal_t2(void) { wake(1); }

// An id out of range gives 0, the same as a task that did not start.
extern "C" uint32_t multi_app_task_started(uint32_t app_id) {
    return app_id < kApps && g_apps.started[app_id] ? 1 : 0;
}

extern "C" int zvcli_demo_start_tasks(void) {
    int result = 0;
    for (uint32_t app = 0; app < kApps; ++app) {
        TaskState &t = g_apps.task[app];
        // The queue, its lock and the wake-up signal exist before the task
        // does, so that a record posted before it first runs wakes it
        // (multi_app_task_init_t1, multi_app_cmdq_init_t1,
        // multi_app_mutex_init_t1, multi_app_signal_init_t1).
        t = TaskState{};
        zvrt_mutex_init(&t.lock);
        zvrt_signal_init_default(&t.wake);
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, kTaskName[app]);
        zvrt_thread_attr_set_priority(&attr, kTaskPriority[app]);
        zvrt_thread_attr_set_stack_size(&attr, kTaskStack);
        zvrt_thread thread = nullptr;
        // The index travels as the pointer's value, so the task depends on no variable of this
        // loop.
        result = zvrt_thread_create(&thread, &attr, [](void *arg) { task_entry(uint32_t(uintptr_t(arg))); },
                                    reinterpret_cast<void *>(uintptr_t(app)));
        // After a failure started stays false, so posts to this application are discarded, and the
        // loop still tries the next one.
        if (result != 0) {
            demo_printf("Failed to Start App %u", unsigned(app));
        } else {
            demo_printf("Successfully Started App %u", unsigned(app));
            g_apps.started[app] = true;
        }
        demo_print_text(2, "\r\n");
        demo_print_text(2, "\r\n");
    }
    return result;
}
