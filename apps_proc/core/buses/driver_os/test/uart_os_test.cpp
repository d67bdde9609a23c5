// The UART driver's OS services.
#include "uart_os.h"

#include <cstring>

#include "chipinfo.h"
#include "driver_os_test_util.h"

using namespace driver_os_test;

namespace {

TEST(UartOs, APropertyReadsOnlyAsAFourByteNumber) {
    on_chip([] {
        // The value column counts only where rc is 0; the zeros in the failing rows are not
        // compared.
        const struct {
            dal_device_id device;
            const char *name;
            int32_t rc;
            uint32_t value;
        } cases[] = {
            {0, "DalEnv", 0, 0x20000001},
            {0, "GlbCtxtHWMutexNumber", 0, 9},
            {DAL_DEVICE_ID_CHIP_INFO, "HWREVNUM_OFFSET", 0, 0x00110010},
            {0, "TargetCfg", -1, 0},                       // an array of numbers
            {DAL_DEVICE_ID_HWIO, "BaseMap", -1, 0},        // a structure
            {0, "NoSuchProperty", -1, 0},
            {0x2000145, "anything", -1, 0},                // a device without properties
            {0x7FFFFFFF, "DalEnv", -1, 0},                 // no such device
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // A marker that a failed read must leave in place, so the check below also catches a
            // write to out on failure.
            uint32_t out = 0xDEAD;
            EXPECT_EQ(uart_os_get_property(c.device, c.name, &out), c.rc);
            EXPECT_EQ(out, c.rc == 0 ? c.value : 0xDEADu);
        }
        uint32_t out = 0;
        EXPECT_EQ(uart_os_get_property(0, nullptr, &out), -1);
        EXPECT_EQ(uart_os_get_property(0, "DalEnv", nullptr), -1);
    });
}

TEST(UartOs, AnEventWaitTimesOutToTheCountOrEndsWhenSet) {
    on_chip([] {
        uart_os_event *e = uart_os_event_create();
        ASSERT_NE(e, nullptr);
        int32_t rc = -2;
        // 5 ms is half a kernel tick: not rounded to one.
        EXPECT_EQ(counts_of([&] { rc = uart_os_event_wait(e, 5); }), 96000u);
        // 1 is a time-out, reached after 5 x 19,200 = 96,000 counts.
        EXPECT_EQ(rc, 1);
        uart_os_event_set(e);
        // The bit was set before the wait began, so it returns without any virtual time passing.
        EXPECT_EQ(counts_of([&] { rc = uart_os_event_wait(e, 5); }), 0u);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(uart_os_event_wait(e, 5), 0);   // left set
        uart_os_event_clear(e);
        // Timing out again shows that the clear took the bit away.
        EXPECT_EQ(uart_os_event_wait(e, 1), 1);
        uart_os_event_destroy(e);
    });
}

TEST(UartOs, NullArgumentsDoNothing) {
    on_chip([] {
        // Starts at 0, the signalled result, so the -1 has to come from the call.
        int32_t rc = 0;
        // The null check comes before any timer is armed, hence no counts.
        EXPECT_EQ(counts_of([&] { rc = uart_os_event_wait(nullptr, 5); }), 0u);
        EXPECT_EQ(rc, -1);
        uart_os_event_set(nullptr);
        uart_os_event_clear(nullptr);
        uart_os_event_destroy(nullptr);
        uart_os_mutex_lock(nullptr);
        uart_os_mutex_unlock(nullptr);
        uart_os_mutex_destroy(nullptr);
        uart_os_mem_release(nullptr);
        uart_os_mem_unmap(nullptr);
        uart_os_free(nullptr);
        uart_os_memcpy(nullptr, "x", 1);
        uart_os_log(0, "+DalUart_Open(0x%08p, 0x%08p)", nullptr, nullptr);
        // This address maps with a size of 256 in a later test, so the size of 0 is what gets
        // refused here.
        EXPECT_EQ(uart_os_mem_map(0x80100000, 0), nullptr);
    });
}

TEST(UartOs, MutexesAreRecursiveForTheirHolder) {
    on_chip([] {
        uart_os_mutex *m = uart_os_mutex_create();
        ASSERT_NE(m, nullptr);
        uart_os_mutex_lock(m);
        // With a lock that is not recursive, the holder would block on itself here and the test
        // would never finish. Two unlocks then balance the two locks.
        uart_os_mutex_lock(m);
        uart_os_mutex_unlock(m);
        uart_os_mutex_unlock(m);
        uart_os_mutex_destroy(m);
    });
}

TEST(UartOs, MemoryRecordsForNewAndExistingMemory) {
    on_chip([] {
        uart_os_mem *fresh = uart_os_mem_alloc(128);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->size, 128u);
        expect_dma_region(fresh->region, fresh->virt, fresh->phys, 128);
        // Read before the release, which frees the record it is stored in.
        const uint32_t phys = fresh->phys;
        uart_os_mem_release(fresh);
        zvrt_mem_region gone = nullptr;
        // No region may answer for the address any more, so the release gave back the region as
        // well as the record.
        EXPECT_EQ(zvrt_mem_region_query(&gone, ZVRT_MEM_ADDR_NONE, phys), ZVRT_ENOMEM);

        // Memory that is there already: no region of its own.
        uart_os_mem *there = uart_os_mem_map(0x80100000, 256);
        ASSERT_NE(there, nullptr);
        // The null region is what tells this record from an allocated one.
        EXPECT_EQ(there->region, nullptr);
        EXPECT_EQ(there->phys, 0x80100000u);
        EXPECT_EQ(there->virt, sim_phys_to_virt(0x80100000));
        EXPECT_EQ(there->size, 256u);
        // Written through the record and read back through the physical address, which shows that
        // the record points at the memory itself and not at a copy.
        uart_os_memcpy(there->virt, "uart", 4);
        EXPECT_EQ(std::memcmp(sim_phys_to_virt(0x80100000), "uart", 4), 0);
        uart_os_mem_unmap(there);

        // Registers, and ranges that leave memory, are not memory.
        EXPECT_EQ(uart_os_mem_map(0x0B017000, 4), nullptr);
        // Ends at 0x82000100, so it starts in memory and runs out of it.
        EXPECT_EQ(uart_os_mem_map(0x81FFFF00, 0x200), nullptr);
        // The end passes 4 GiB, where a 32-bit sum would wrap to 0x100.
        EXPECT_EQ(uart_os_mem_map(0xFFFFFF00, 0x200), nullptr);

        void *p = uart_os_malloc(32);
        ASSERT_NE(p, nullptr);
        uart_os_free(p);
    });
}

TEST(UartOs, SleepLastsItsMilliseconds) {
    // Time is virtual, so the sleep can be checked for exactly 57,600 counts.
    on_chip([] { EXPECT_EQ(counts_of([] { uart_os_sleep(3); }), 3u * 19200u); });
}

}  // namespace
