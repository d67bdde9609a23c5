// Inter-processor interrupts reach the far end of the interrupt bus.
#include "ipcint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dalsys_test_chip.h"
#include "sim_irq_bus.h"
#include "sim_irq_inbox.h"

namespace {

// The modem's end of the bus, inside the test.
struct far_side : SimIrqInbox {
    SimIrqBus bus;
    // The context is the far_side pointer given to attach. It must be cast back to that type
    // first, and only then to its base, because a void pointer cannot be adjusted to a base by
    // itself.
    static void take(void *ctx, uint32_t line) {
        deliver(static_cast<SimIrqInbox *>(static_cast<far_side *>(ctx)), line);
    }
};

TEST(IpcInt, TriggersRingTheirLinesAndNeverThisProcessor) {
    far_side far;
    int fds[2];
    ASSERT_EQ(SimIrqBus::make_pair(fds), 0);
    ASSERT_EQ(far.bus.attach(fds[1], far_side::take, &far), 0);
    dalsys_test::run([&] {
        // The chip gets one end of the pair and far.bus holds the other, so what the driver rings
        // arrives in the inbox.
        sim_chip_config cfg = {nullptr, nullptr, fds[0]};
        ASSERT_EQ(sim_chip_init(&cfg), 0);
        sim_hw_map_device(0x0194D000u, 4, &dalsys_test::g_soc_version);
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_IPC_INT, &h), DAL_SUCCESS);
        EXPECT_EQ(ipcint_trigger(h, IPCINT_PROC_APPS, 0), DAL_ERROR);
        EXPECT_EQ(ipcint_trigger(h, 3, 0), DAL_ERROR);   // no such target
        EXPECT_EQ(ipcint_trigger(h, 2, 4), DAL_ERROR);   // no such kind
        EXPECT_EQ(ipcint_trigger(h, 2, 0), DAL_SUCCESS);
        EXPECT_EQ(ipcint_trigger(h, 2, 3), DAL_SUCCESS);
        EXPECT_EQ(ipcint_trigger_from(h, 7, 9, 1), DAL_SUCCESS);
        EXPECT_EQ(ipcint_trigger(h, 12, 2), DAL_SUCCESS);
        // Targets and kinds 2/0, 2/3, 9/1 and 12/2 give 12+0, 12+3, 16+1 and 4+2, in call order.
        // The three refused triggers came first, so a line rung by one of them would show up here.
        EXPECT_EQ(far.wait_for(4), (std::vector<uint32_t>{12, 15, 17, 6}));
        EXPECT_EQ(ipcint_is_supported(h, 11, 3), DAL_SUCCESS);
        EXPECT_EQ(ipcint_is_supported(h, 5, 0), DAL_ERROR);
        // The pair 11/3 has a line, as the next check shows; it is the foreign source code that is
        // refused.
        EXPECT_EQ(ipcint_is_supported_from(h, 2, 11, 3), DAL_ERROR);
        EXPECT_EQ(ipcint_is_supported_from(h, IPCINT_PROC_APPS, 11, 3), DAL_SUCCESS);
        dal_device_detach(h);
        ASSERT_EQ(sim_chip_init(nullptr), 0);   // lets go of the bus
    });
    far.bus.close();
}

}  // namespace
