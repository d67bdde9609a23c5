// The bus drivers' OS services.
#include "bus_os.h"

#include <array>
#include <cstring>

#include "driver_os_test_util.h"

using namespace driver_os_test;

namespace {

// A 52 ms wait and a 260 us one: the latter far below the kernel's 10 ms
// tick, which a bus transfer's time-outs must not be rounded to.
TEST(BusOs, AnEventWaitTimesOutToTheCount) {
    on_chip([] {
        bus_os_handle event = nullptr;
        ASSERT_EQ(bus_os_create_event(&event), BUS_OS_SUCCESS);
        // Each pair is the value passed and the counts expected, 1,000 counts per unit: 5 gives
        // 5,000. A value of 0 must time out without the clock moving.
        for (const auto &[value, counts] : {std::pair{5u, 5000u}, std::pair{1000u, 1000000u},
                                           std::pair{0u, 0u}}) {
            // The wait returns 0, 1 or -1, so -2 shows up if rc was never assigned.
            int32_t rc = -2;
            EXPECT_EQ(counts_of([&, value = value] { rc = bus_os_wait_event(event, value); }), counts) << value;
            EXPECT_EQ(rc, 1) << value;
        }
        EXPECT_EQ(bus_os_destroy_object(event), BUS_OS_SUCCESS);
    });
}

// The timer service hands back the data given to timer_def, here the event handle cast to the
// callback's data type.
void signal_cb(timer_cb_data_type data) {
    bus_os_signal_event(reinterpret_cast<bus_os_handle>(data));
}

TEST(BusOs, ASignalledEventEndsTheWaitAndStaysUntilCleared) {
    on_chip([] {
        bus_os_handle event = nullptr;
        ASSERT_EQ(bus_os_create_event(&event), BUS_OS_SUCCESS);
        // Completion arrives 2,000 counts into a wait of 5,000.
        timer_client completion{};
        // Defined once and armed twice below; its callback signals the event, so the completion
        // comes from the timer service while the test itself is blocked in the wait.
        ASSERT_EQ(timer_def(&completion, nullptr, TIMER_FUNC1_CB_TYPE,
                            reinterpret_cast<void *>(signal_cb),
                            reinterpret_cast<timer_cb_data_type>(event)),
                  TE_SUCCESS);
        // A reload of 0 makes it fire once. The later wait of 5,000 counts relies on that, as a
        // repeating timer would signal the event again and end it early.
        timer_set_64(&completion, 2000, 0, T_TICK);
        int32_t rc = -2;
        EXPECT_EQ(counts_of([&] { rc = bus_os_wait_event(event, 5); }), 2000u);
        // 0 means signalled. The elapsed 2,000 counts show that the wait ended at the completion
        // and not at its own limit of 5,000.
        EXPECT_EQ(rc, 0);
        // Still set: the next wait returns at once.
        EXPECT_EQ(counts_of([&] { rc = bus_os_wait_event(event, 5); }), 0u);
        EXPECT_EQ(rc, 0);
        // Cleared, it has to come again.
        EXPECT_EQ(bus_os_clear_event(event), BUS_OS_SUCCESS);
        EXPECT_EQ(counts_of([&] { rc = bus_os_wait_event(event, 5); }), 5000u);
        EXPECT_EQ(rc, 1);
        // A wait without a time-out lasts until the completion: 7,000
        // counts, past the 5,000 of the timed wait.
        EXPECT_EQ(bus_os_clear_event(event), BUS_OS_SUCCESS);
        // The first expiry used the timer up, so it is armed again. The event was cleared just
        // before, otherwise the wait would return at once.
        timer_set_64(&completion, 7000, 0, T_TICK);
        EXPECT_EQ(counts_of([&] { rc = bus_os_wait_event_forever(event); }), 7000u);
        EXPECT_EQ(rc, 0);
        // The timer goes before the event, because its callback data is the event's handle.
        timer_undef(&completion);
        EXPECT_EQ(bus_os_destroy_object(event), BUS_OS_SUCCESS);
    });
}

// Runs through wrong kinds, null arguments and a damaged kind byte, then checks that the same
// objects can still be destroyed normally.
TEST(BusOs, ObjectsAnswerForTheirKind) {
    on_chip([] {
        bus_os_handle event = nullptr, mutex = nullptr;
        ASSERT_EQ(bus_os_create_event(&event), BUS_OS_SUCCESS);
        ASSERT_EQ(bus_os_create_mutex(&mutex), BUS_OS_SUCCESS);
        EXPECT_EQ(bus_os_lock(mutex), BUS_OS_SUCCESS);
        EXPECT_EQ(bus_os_lock(mutex), BUS_OS_SUCCESS);   // the holder may take it again
        EXPECT_EQ(bus_os_unlock(mutex), BUS_OS_SUCCESS);
        EXPECT_EQ(bus_os_unlock(mutex), BUS_OS_SUCCESS);

        // An object used as the other kind.
        EXPECT_EQ(bus_os_lock(event), BUS_OS_ERROR_UNKNOWN_KIND);
        EXPECT_EQ(bus_os_unlock(event), BUS_OS_ERROR_UNKNOWN_KIND);
        EXPECT_EQ(bus_os_signal_event(mutex), BUS_OS_ERROR_UNKNOWN_KIND);
        EXPECT_EQ(bus_os_clear_event(mutex), BUS_OS_ERROR_UNKNOWN_KIND);
        // The waits answer -1 for a wrong kind as well as for null, while the other calls have a
        // separate code for each.
        EXPECT_EQ(bus_os_wait_event(mutex, 5), -1);
        EXPECT_EQ(bus_os_wait_event_forever(mutex), -1);

        // Null objects and outputs.
        EXPECT_EQ(bus_os_destroy_object(nullptr), BUS_OS_ERROR_NULL);
        EXPECT_EQ(bus_os_lock(nullptr), BUS_OS_ERROR_NULL);
        EXPECT_EQ(bus_os_signal_event(nullptr), BUS_OS_ERROR_NULL);
        EXPECT_EQ(bus_os_wait_event(nullptr, 5), -1);
        EXPECT_EQ(bus_os_wait_event_forever(nullptr), -1);
        EXPECT_EQ(bus_os_create_event(nullptr), BUS_OS_ERROR_NULL);
        EXPECT_EQ(bus_os_malloc(nullptr, 4), BUS_OS_ERROR_NULL);

        // An object whose kind byte (its first) is neither: left alone.
        uint8_t *raw = reinterpret_cast<uint8_t *>(event);
        raw[0] = 7;
        EXPECT_EQ(bus_os_destroy_object(event), BUS_OS_ERROR_UNKNOWN_KIND);
        // Restoring the byte lets the next destroy succeed, which also shows that the refused one
        // had not released the object.
        raw[0] = BUS_OS_KIND_EVENT;
        EXPECT_EQ(bus_os_destroy_object(event), BUS_OS_SUCCESS);
        EXPECT_EQ(bus_os_destroy_object(mutex), BUS_OS_SUCCESS);

        // Objects made and destroyed again and again keep working.
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(bus_os_create_event(&event), BUS_OS_SUCCESS);
            // Signalled before the wait, so the wait must return 0 and not run into its time-out.
            ASSERT_EQ(bus_os_signal_event(event), BUS_OS_SUCCESS);
            ASSERT_EQ(bus_os_wait_event(event, 1), 0);
            ASSERT_EQ(bus_os_destroy_object(event), BUS_OS_SUCCESS);
        }
    });
}

TEST(BusOs, ACopyLongerThanItsDestinationWritesNothing) {
    on_chip([] {
        const std::array<uint8_t, 8> src = {1, 2, 3, 4, 5, 6, 7, 8};
        // The cases cover an exact fit, a partial copy and an empty copy, then two lengths one
        // byte over the destination size, the last with a size of 0.
        const struct {
            uint32_t size, length;
            int32_t rc;
        } cases[] = {{8, 8, 0}, {8, 3, 0}, {8, 0, 0}, {7, 8, -1}, {0, 1, -1}};
        for (const auto &c : cases) {
            // Labels a failure with both numbers: size 7 and length 8 read as 708.
            SCOPED_TRACE(c.size * 100 + c.length);
            std::array<uint8_t, 12> dst;
            // 0xEE does not occur in src, and 12 bytes leave four beyond the longest copy, so a
            // stray write shows.
            dst.fill(0xEE);
            EXPECT_EQ(bus_os_memcpy(dst.data(), c.size, src.data(), c.length), c.rc);
            // After a refusal the expected count is 0, so even the bytes that would have fitted
            // must be untouched.
            const uint32_t copied = c.rc == 0 ? c.length : 0;
            for (uint32_t i = 0; i < dst.size(); ++i)
                EXPECT_EQ(dst[i], i < copied ? src[i] : 0xEE) << i;
        }
        EXPECT_EQ(bus_os_memcpy(nullptr, 8, src.data(), 4), -1);
        // A null destination is accepted when there is nothing to copy; with 4 bytes to copy it is
        // an error.
        EXPECT_EQ(bus_os_memcpy(nullptr, 0, nullptr, 0), 0);

        void *p = nullptr;
        ASSERT_EQ(bus_os_malloc(&p, 16), BUS_OS_SUCCESS);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bus_os_memset(p, 0x1A5, 16), 0);   // the low byte
        for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t *>(p)[i], 0xA5);
        EXPECT_EQ(bus_os_memset(nullptr, 0, 4), -1);
        EXPECT_EQ(bus_os_free(p), BUS_OS_SUCCESS);
        // p still holds the address freed above, so the null check that follows proves a failed
        // allocation overwrites the output.
        EXPECT_EQ(bus_os_malloc(&p, 0x7FFFFFFF), BUS_OS_ERROR_NO_MEMORY);
        EXPECT_EQ(p, nullptr);
    });
}

TEST(BusOs, ADmaBufferIsOneUncachedRegionByBothAddresses) {
    on_chip([] {
        bus_os_dma_buffer b{};
        b.size = 3000;
        ASSERT_EQ(bus_os_dma_alloc(&b), BUS_OS_SUCCESS);
        ASSERT_NE(b.region, nullptr);
        // The size stays as requested and is not rounded up in the caller's record.
        EXPECT_EQ(b.size, 3000u);
        expect_dma_region(b.region, b.virt, b.phys, 3000);
        // Written through one address, read through the other.
        std::memset(b.virt, 0x5C, b.size);
        // Offset 2999 is the last of the 3,000 bytes, so the two views must agree up to the end of
        // the buffer.
        EXPECT_EQ(*static_cast<uint8_t *>(sim_phys_to_virt(b.phys + 2999)), 0x5C);

        // Kept in a local so that the region can still be looked up by physical address after the
        // free.
        const uint32_t phys = b.phys;
        EXPECT_EQ(bus_os_dma_free(&b), BUS_OS_SUCCESS);
        EXPECT_EQ(b.region, nullptr);
        zvrt_mem_region gone = nullptr;
        EXPECT_EQ(zvrt_mem_region_query(&gone, ZVRT_MEM_ADDR_NONE, phys), ZVRT_ENOMEM);
        // The first free cleared the region field, so a second one on the same record is refused.
        EXPECT_EQ(bus_os_dma_free(&b), BUS_OS_ERROR_NULL);
        EXPECT_EQ(bus_os_dma_free(nullptr), BUS_OS_ERROR_NULL);
        EXPECT_EQ(bus_os_dma_alloc(nullptr), BUS_OS_ERROR_NULL);

        bus_os_dma_buffer huge{};
        // 256 MiB, a request the region service is expected to turn down; the record must then
        // still hold no region.
        huge.size = 0x10000000;
        EXPECT_EQ(bus_os_dma_alloc(&huge), BUS_OS_ERROR_REGION);
        EXPECT_EQ(huge.region, nullptr);
    });
}

TEST(BusOs, BusyWaitSpinsOnTheCounter) {
    // 100 us at 19.2 counts each is 1,920 counts. It is a lower bound, since a spin may run past
    // its target.
    on_chip([] { EXPECT_GE(counts_of([] { bus_os_busy_wait(100); }), 1920u); });
}

}  // namespace
