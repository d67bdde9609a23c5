/*
 * Tests both directions of the interrupt path between two processors, over a connected pair of
 * descriptors. The chip gets one end through its config and the test attaches the other. Bits
 * written to the outgoing register arrive at the far side as line numbers. A signal from the far
 * side runs on_modem_irq, which records the id and puts the semaphore the test thread waits on.
 */
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_irq_bus.h"
#include "sim_irq_inbox.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// The modem's end of the bus, inside the test.
struct FarSide : SimIrqInbox {
    SimIrqBus bus;
    static void take(void *ctx, uint32_t line) {
        // ctx is the FarSide pointer given to attach, so it goes back to that type before the step
        // to its base.
        deliver(static_cast<SimIrqInbox *>(static_cast<FarSide *>(ctx)), line);
    }
};

FarSide *g_far;
TX_SEMAPHORE g_ipc_sem;
std::vector<uint32_t> g_ipc_taken;

void on_modem_irq(uint32_t id) {
    g_ipc_taken.push_back(id);
    tx_semaphore_put(&g_ipc_sem);
}

TEST(InterProcessorInterrupts, OutgoingBitsAndIncomingEdges) {
    FarSide far;
    // The body captures nothing and reaches the stack object through this pointer, which is valid
    // only until the test returns.
    g_far = &far;
    g_ipc_taken.clear();
    irqtest::run([] {
        int fds[2];
        ASSERT_EQ(0, SimIrqBus::make_pair(fds));
        ASSERT_EQ(0, g_far->bus.attach(fds[1], FarSide::take, g_far));
        sim_chip_config cfg = {nullptr, nullptr, fds[0]};
        irqtest::setup_chip(&cfg);
        tx_semaphore_create(&g_ipc_sem, "ipc", 0);

        // Towards the modem: G-Link's {2, 3} is bit 15, SMD's {2, 0} bit 12.
        out_dword(SIM_IPC_OUT_ADDR, 1u << 15);
        // Two bits in one write arrive lowest first, hence 0 before 12 in the list below.
        out_dword(SIM_IPC_OUT_ADDR, (1u << 12) | (1u << 0));
        EXPECT_EQ((std::vector<uint32_t>{15, 0, 12}), g_far->wait_for(3));
        EXPECT_EQ(0u, in_dword(SIM_IPC_OUT_ADDR));

        // From the modem: lines registered as edges (trigger 4).
        irqtest::attach(57, on_modem_irq, true);
        irqtest::attach(200, on_modem_irq, true);
        EXPECT_EQ(0, g_far->bus.signal(57));
        // Waiting for each interrupt before the next signal fixes the order 57, 200 in
        // g_ipc_taken.
        ASSERT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_ipc_sem, TX_WAIT_FOREVER));
        EXPECT_EQ(0, g_far->bus.signal(200));
        ASSERT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_ipc_sem, TX_WAIT_FOREVER));
        EXPECT_EQ((std::vector<uint32_t>{57, 200}), g_ipc_taken);
        EXPECT_EQ(0, g_far->bus.signal(5000));  // no such line: ignored
        tx_semaphore_delete(&g_ipc_sem);
        ASSERT_EQ(0, sim_chip_init(nullptr));  // detaches the bus
    });
    far.bus.close();
}

TEST(InterProcessorInterrupts, WithoutAModemOutgoingInterruptsAreDropped) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    out_dword(SIM_IPC_OUT_ADDR, 0xFFFFFFFF);
    EXPECT_EQ(0u, in_dword(SIM_IPC_OUT_ADDR));
}

}  // namespace
