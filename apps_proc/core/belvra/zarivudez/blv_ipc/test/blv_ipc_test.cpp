// The named-IPC registry's set-up runs once, and its results and kinds
// have the names the device application prints.
#include <gtest/gtest.h>

#include <string.h>

#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "zv_kernel_test.h"

namespace {

TEST(BlvIpc, ASecondSetUpChangesNothing) {
    zv_test::run_in_kernel([] {
        blv_ipc_testing_power_up();
        *blv_ipc_testing_kind(5) = IPC_TYPE_MUTEX;   // as power-up memory may hold
        *blv_ipc_testing_queue_used(2) = 1;
        EXPECT_EQ(blv_ipc_init(), 0);
        for (uint32_t i = 0; i < BLV_IPC_OBJECTS; ++i) EXPECT_EQ(*blv_ipc_testing_kind(i), IPC_TYPE_NONE) << i;
        for (uint32_t i = 0; i < BLV_IPC_QUEUES; ++i) EXPECT_EQ(*blv_ipc_testing_queue_used(i), 0u) << i;
        EXPECT_STREQ(blv_ipc_testing_lock()->name, "blv_ipc_list_lock");

        // The lock held and an entry in use, as the registry's operations
        // would leave them: a second set-up keeps both.
        ASSERT_EQ(tx_semaphore_get(blv_ipc_testing_lock(), TX_NO_WAIT), uint32_t(TX_SUCCESS));
        *blv_ipc_testing_kind(3) = IPC_TYPE_SEMAPHORE;
        strcpy(blv_ipc_testing_name(3), "my_sem");
        EXPECT_EQ(blv_ipc_init(), 0);
        EXPECT_EQ(tx_semaphore_get(blv_ipc_testing_lock(), TX_NO_WAIT), uint32_t(TX_NO_INSTANCE));
        EXPECT_EQ(*blv_ipc_testing_kind(3), IPC_TYPE_SEMAPHORE);
        EXPECT_STREQ(blv_ipc_testing_name(3), "my_sem");
        tx_semaphore_put(blv_ipc_testing_lock());
        blv_ipc_testing_power_up();
    });
}

TEST(BlvIpc, ResultsAndKindsHaveTheirNames) {
    const char *results[] = {"BLV_IPC_OK",        "BLV_IPC_DUP",          "BLV_IPC_FULL",
                             "BLV_IPC_NOT_FOUND", "BLV_IPC_CALLER_ERROR", "BLV_IPC_INHERIT_ERROR",
                             "BLV_IPC_PTR_ERROR", "BLV_IPC_SIZE_ERROR",   "BLV_IPC_UNKNOWN_ERROR"};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_STREQ(blv_ipc_result_name(i), results[i]) << i;
    EXPECT_STREQ(blv_ipc_result_name(2), "BLV_IPC_FULL");
    EXPECT_STREQ(blv_ipc_result_name(9), "BLV_IPC_UNKNOWN_ERROR");
    EXPECT_STREQ(blv_ipc_result_name(0xFFFFFFFFu), "BLV_IPC_UNKNOWN_ERROR");
    const char *kinds[] = {"IPC_TYPE_NONE", "IPC_TYPE_MUTEX", "IPC_TYPE_SEMAPHORE", "IPC_TYPE_EVENT_FLAGS",
                           "IPC_TYPE_PTR"};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_STREQ(blv_ipc_type_name(i), kinds[i]) << i;
    EXPECT_STREQ(blv_ipc_type_name(3), "IPC_TYPE_EVENT_FLAGS");
    EXPECT_STREQ(blv_ipc_type_name(5), "IPC_TYPE_NONE");
}

}  // namespace
