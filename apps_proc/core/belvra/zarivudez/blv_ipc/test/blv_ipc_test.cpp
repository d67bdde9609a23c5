// The thread list and the named objects on a virtual-time kernel, and the
// console commands as the shell calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_uart_testing.h"
#include "zv_kernel_test.h"
#include "zvcli_testing.h"

namespace {

// Runs f inside the test kernel after a fresh set-up. State is dropped before and after, so tests
// do not see each other's objects; a failed ASSERT leaves only the inner lambda, and the last
// clean-up still runs.
template <typename F>
void with_ipc(F &&f) {
    blv_ipc_testing_forget();
    blv_uart_pending_clear();
    zv_test::run_in_kernel([&] {
        ASSERT_EQ(blv_ipc_init(), 0);
        ASSERT_EQ(blv_ipc_init(), 0);   // a second start does nothing
        f();
    });
    blv_ipc_testing_forget();
}

// Empties the buffer as it reads, so each check sees only what was printed since the last.
std::string said() {
    std::string s = blv_uart_pending_text();
    blv_uart_pending_clear();
    return s;
}

TEST(BlvThreadList, The51stThreadIsNotListedAndATwiceAddedOneOnce) {
    blv_ipc_testing_forget();
    // Static, since the list keeps pointers to the records and the records point to their names.
    static TX_THREAD threads[51];
    static char names[51][16];
    for (int i = 0; i < 51; ++i) {
        snprintf(names[i], sizeof names[i], "t%02d", i);
        threads[i].name = names[i];
        threads[i].stack_size = 1024;
    }
    blv_uart_pending_clear();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(blv_thread_list_add(&threads[i]), 0);
    // The list is full with 50 by now, yet a listed thread is still accepted and adds no second
    // entry.
    EXPECT_EQ(blv_thread_list_add(&threads[3]), 0);
    EXPECT_EQ(blv_thread_list_add(nullptr), -1);
    EXPECT_EQ(blv_thread_list_add(&threads[50]), -1);
    // The second refusal shows that the count was put back after the first.
    EXPECT_EQ(blv_thread_list_add(&threads[50]), -1);
    EXPECT_EQ(said(), "Error: blv thread list full\r\nError: blv thread list full\r\n");
    blv_thread_list_show(nullptr);
    const std::string all = said();
    EXPECT_NE(all.find("NAME"), std::string::npos);
    // The space comes from the name column, which is padded to 50.
    EXPECT_NE(all.find("t49 "), std::string::npos);
    EXPECT_EQ(all.find("t50"), std::string::npos);
    // t01 does not contain "t1", so just ten names match.
    blv_thread_list_show("t1");
    const std::string some = said();
    size_t lines = 0;
    for (char c : some) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 10u);   // the header, t10..t19
    blv_ipc_testing_forget();
}

TEST(BlvIpc, NamedObjectsByTypeAndName) {
    with_ipc([] {
        EXPECT_EQ(blv_ipc_mutex_new("m", 1), BLV_IPC_OK);
        EXPECT_EQ(blv_ipc_mutex_new("m", 0), BLV_IPC_DUP);
        EXPECT_EQ(blv_ipc_sema_new("m", 2), BLV_IPC_OK);   // another type may share the name
        EXPECT_NE(blv_ipc_mutex_find("m"), nullptr);
        // The count begins at 2, so a get without waiting succeeds.
        EXPECT_EQ(tx_semaphore_get(blv_ipc_sema_find("m"), TX_NO_WAIT), TX_SUCCESS);
        EXPECT_EQ(blv_ipc_event_find("m"), nullptr);
        EXPECT_EQ(blv_ipc_find(IPC_TYPE_NONE, "m"), nullptr);
        EXPECT_EQ(blv_ipc_new(nullptr, 9, "x", nullptr), BLV_IPC_UNKNOWN_ERROR);
        // 40 characters are stored as 31, so the first 31 find the object.
        const std::string long_name(40, 'n');
        EXPECT_EQ(blv_ipc_event_new(long_name.c_str()), BLV_IPC_OK);
        EXPECT_NE(blv_ipc_event_find(long_name.substr(0, 31).c_str()), nullptr);
        EXPECT_EQ(blv_ipc_mutex_del("m"), BLV_IPC_OK);
        EXPECT_EQ(blv_ipc_mutex_del("m"), BLV_IPC_NOT_FOUND);
        // The semaphore and the event group still hold two slots and the mutex has given its slot
        // back, so 30 pointers fill all 32.
        for (int i = 0; i < 30; ++i) EXPECT_EQ(blv_ipc_ptr_new(("p" + std::to_string(i)).c_str()), BLV_IPC_OK) << i;
        EXPECT_EQ(blv_ipc_ptr_new("one-too-many"), BLV_IPC_FULL);
        EXPECT_EQ(blv_ipc_list(1), 2);
        said();
        EXPECT_EQ(blv_ipc_list(0), 0);
        const std::string list = said();
        EXPECT_NE(list.find("- IPC LIST[32]: -\n\r"), std::string::npos);
        // The semaphore took slot 1 after the mutex in slot 0. Its type name has 18 characters and
        // is padded to 20, which with the space before the colon makes three spaces.
        EXPECT_NE(list.find("[1] : IPC_TYPE_SEMAPHORE   : m\n\r"), std::string::npos) << list;
    });
}

TEST(BlvIpc, ConsoleCommands) {
    with_ipc([] {
        // The count of 1 below needs a console that holds no groups yet.
        zvcli_testing_reset();
        EXPECT_EQ(blv_ipc_console_register(), 0);
        EXPECT_EQ(zvcli_testing_group_count(), 1u);
        // The rows run in order on shared state, so moving one can break those after it. Semaphore
        // s starts at 0: the first get fails, the put raises it to 1 and the next get succeeds.
        // Queue q4 is refused while q1 to q3 fill the three slots and accepted once q1 is deleted.
        // The pointer is set to 5 and then 7, and reads 7.
        struct Case {
            const char *command;
            std::vector<std::string> words;
            int result;
            const char *says;
        } const cases[] = {
            {"mutex_new", {"a"}, 0, "mutex_new: success.\n\r"},
            {"mutex_new", {"a"}, 0, "mutex_new failed: 1, BLV_IPC_DUP.\n\r"},
            {"mutex_get", {"a"}, 0, "tx_mutex_get: success\n\r"},
            {"mutex_put", {"a"}, 0, "tx_mutex_put: success\n\r"},
            {"mutex_get", {"zz"}, 0, "mutex: \"zz\" not found\n\r"},
            {"sema_new", {"s"}, 2, ""},
            {"sema_new", {"s", "x"}, 2, ""},
            {"sema_new", {"s", "0"}, 0, "sema_new: success.\n\r"},
            {"sema_get", {"s"}, 0, "tx_semaphore_get: error with 0xD\n\r"},
            {"sema_put", {"s"}, 0, "tx_semaphore_put: success\n\r"},
            {"sema_get", {"s"}, 0, "tx_semaphore_get: success\n\r"},
            {"mq_new", {"q1"}, 0, "mq_create: success: at 0x"},
            {"mq_new", {"q2"}, 0, "mq_create: success: at 0x"},
            {"mq_new", {"q3"}, 0, "mq_create: success: at 0x"},
            {"mq_new", {"q4"}, 0, "mq_create failed: 2, BLV_IPC_FULL.\n\r"},
            {"mq_send", {"q1", "-42"}, 0, "mq_send: success with msg -42\n\r"},
            {"mq_recv", {"q1"}, 0, "mq_recv: success with msg -42\n\r"},
            {"mq_recv", {"q1"}, 0, "tx_queue_receive: error (0xA)\n\r"},
            {"mq_send", {"nope", "1"}, 0, "mq_send: queue name \"nope\" not found.\n\r"},
            {"mq_del", {"q1"}, 0, "mq_delete: success.\n\r"},
            {"mq_new", {"q4"}, 0, "mq_create: success: at 0x"},
            {"ptr_new", {"p"}, 0, "ptr_new: success.\n\r"},
            {"ptr_get", {"p"}, 0, "ptr_get: ptr to (NULL) \n\r"},
            {"ptr_set", {"p", "5"}, 0, "ptr_set: ok\n\r"},
            {"ptr_set", {"p", "7"}, 0, "ptr_set: ok\n\r"},
            {"ptr_get", {"p"}, 0, "ptr_get: (7) \n\r"},
            {"ptr_del", {"p"}, 0, "ptr_del: success.\n\r"},
            {"ptr_set", {"p", "1"}, 0, "ptr: \"p\" not found\n\r"},
            {"mutex_del", {"a"}, 0, "mutex_del: success.\n\r"},
            {"ipc_show", {}, 0, "- IPC LIST[32]: -\n\r[1] : IPC_TYPE_SEMAPHORE   : s\n\r- QUEUE LIST[3]: -\n\r"},
        };
        said();
        for (const Case &c : cases) {
            EXPECT_EQ(blv_ipc_testing_command(c.command, c.words), c.result) << c.command;
            const std::string out = said();
            // Compares only the beginning, because mq_new ends with an address that varies. An
            // empty text matches any output, so the usage rows check the result alone.
            EXPECT_EQ(out.substr(0, std::string(c.says).size()), c.says) << c.command << " " << out;
        }
    });
}

// A second init has to return before it clears the slots, or my_sem would be lost and its name
// free again.
TEST(BlvIpc, ASecondSetUpKeepsTheObjects) {
    with_ipc([] {
        ASSERT_EQ(blv_ipc_sema_new("my_sem", 1), BLV_IPC_OK);
        EXPECT_EQ(blv_ipc_init(), 0);
        EXPECT_NE(blv_ipc_sema_find("my_sem"), nullptr);
        EXPECT_EQ(blv_ipc_sema_new("my_sem", 1), BLV_IPC_DUP);
    });
}

TEST(BlvIpc, ResultsAndKindsHaveTheirNames) {
    const char *results[] = {"BLV_IPC_OK",        "BLV_IPC_DUP",          "BLV_IPC_FULL",
                             "BLV_IPC_NOT_FOUND", "BLV_IPC_CALLER_ERROR", "BLV_IPC_INHERIT_ERROR",
                             "BLV_IPC_PTR_ERROR", "BLV_IPC_SIZE_ERROR",   "BLV_IPC_UNKNOWN_ERROR"};
    // An entry out of step between the enum and the name table shows up here; 9 and -1 are the
    // first values outside the range and read as unknown.
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(blv_ipc_result_name(i), results[i]) << i;
    EXPECT_STREQ(blv_ipc_result_name(9), "BLV_IPC_UNKNOWN_ERROR");
    EXPECT_STREQ(blv_ipc_result_name(-1), "BLV_IPC_UNKNOWN_ERROR");
    const char *kinds[] = {"IPC_TYPE_NONE", "IPC_TYPE_MUTEX", "IPC_TYPE_SEMAPHORE", "IPC_TYPE_EVENT_FLAGS",
                           "IPC_TYPE_PTR"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(blv_ipc_type_name(i), kinds[i]) << i;
    EXPECT_STREQ(blv_ipc_type_name(5), "IPC_TYPE_UNKNOWN");
}

}  // namespace
