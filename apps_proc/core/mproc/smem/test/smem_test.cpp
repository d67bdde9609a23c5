// Shared memory against the modem's own layout and allocator (the far side
// that modem_sim runs), in this process.
#include "smem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim_chip.h"
#include "sim_shm.h"
#include "smem_log.h"
#include "smem_test_chip.h"
#include "spinlock.h"
#include "zvrt_test_util.h"

namespace {

using smem_test::Chip;
using testing::ExitedWithCode;

uint8_t *block() { return static_cast<uint8_t *>(sim_phys_to_virt(SIM_SMEM_BASE)); }
uint32_t word_at(uint32_t offset) {
    uint32_t w;
    std::memcpy(&w, block() + offset, 4);
    return w;
}
void set_word(uint32_t offset, uint32_t v) { std::memcpy(block() + offset, &v, 4); }
uint32_t heap_free() { return word_at(192 + 4); }
uint32_t heap_left() { return word_at(192 + 8); }
uint32_t mutex_reg(uint32_t n) { return SIM_TCSR_MUTEX_BASE + n * SIM_TCSR_MUTEX_STRIDE; }

// The modem partition and the common one, as the modem's boot loader cuts
// the 1 MB block by default.
constexpr uint32_t kToc = SIM_SMEM_SIZE - 4096;
constexpr uint32_t kModemPart = kToc - 0x40000;
constexpr uint32_t kCommonPart = kModemPart - 0x4000;

TEST(SmemFixedArea, ItemsLieAtTheirTableOffsetsAndSizesMustMatch) {
    smem_test::run([](Chip &) {
        struct Row {
            uint32_t id, size, offset;
        } rows[] = {{0, 64, 0},     {3, 128, 64},   {1, 16, 192},  {2, 8192, 208}, {4, 8, 8400},
                    {5, 4, 8408},   {6, 200, 8412}, {7, 32, 8612}, {8, 4, 8644}};
        // Before bring-up: no lock, no mapping needed.
        for (const Row &r : rows) {
            SCOPED_TRACE(r.id);
            EXPECT_EQ(smem_alloc(r.id, r.size), block() + r.offset);
            EXPECT_EQ(smem_alloc(r.id, r.size + 8), nullptr);
        }
        EXPECT_EQ(smem_alloc(4, 8), block() + 8400);
        EXPECT_EQ(smem_alloc(4, 16), nullptr);
        smem_init();
        for (const Row &r : rows) {
            uint32_t size = 0;
            EXPECT_EQ(smem_get_addr(r.id, &size), block() + r.offset);
            EXPECT_EQ(size, r.size);
        }
        // The fixed area, the heap and the table of contents are mapped.
        for (uint32_t off : {0u, 8644u, heap_free(), heap_free() + heap_left() - 1, kToc})
            EXPECT_EQ(zvrt_lookup_physaddr(SIM_SMEM_BASE + off), SIM_SMEM_BASE + off) << off;
        EXPECT_EQ(smem_host_count(), 8u);
        EXPECT_EQ(smem_get_total_size(), uint32_t(SIM_SMEM_SIZE));
    });
}

TEST(SmemLegacyHeap, AllocationRoundsToEightAndFindsTheSameItemAgain) {
    smem_test::run([](Chip &chip) {
        smem_init();
        const uint32_t free0 = heap_free(), left0 = heap_left();
        void *p = smem_alloc(200, 10);
        ASSERT_EQ(p, block() + free0);
        EXPECT_EQ(heap_free(), free0 + 16);
        EXPECT_EQ(heap_left(), left0 - 16);
        const uint32_t entry = 208 + 16 * 200;
        EXPECT_EQ(word_at(entry), 1u);
        EXPECT_EQ(word_at(entry + 4), free0);
        EXPECT_EQ(word_at(entry + 8), 16u);
        EXPECT_EQ(word_at(entry + 12), 0u);

        EXPECT_EQ(smem_alloc(200, 12), p);       // same rounded size
        EXPECT_EQ(smem_alloc(200, 20), nullptr); // 24 is not 16
        EXPECT_EQ(heap_free(), free0 + 16);
        uint32_t size = 0;
        EXPECT_EQ(smem_get_addr(200, &size), p);
        EXPECT_EQ(size, 16u);
        // The modem finds what this processor placed.
        uint32_t modem_size = 0;
        EXPECT_EQ(chip.modem->find_legacy(200, &modem_size), p);
        EXPECT_EQ(modem_size, 16u);

        // Never allocated: null and size 0.
        size = 7;
        EXPECT_EQ(smem_get_addr(201, &size), nullptr);
        EXPECT_EQ(size, 0u);
        // More than is left: null, nothing taken.
        EXPECT_EQ(smem_alloc(202, heap_left() + 8), nullptr);
        EXPECT_EQ(heap_free(), free0 + 16);
    });
}

TEST(SmemLegacyHeap, ItemTheModemPlacedFirstIsFoundWithoutAllocating) {
    smem_test::run([](Chip &chip) {
        uint32_t modem_size = 0;
        void *state = chip.modem->find_legacy(85, &modem_size);   // SMSM states
        ASSERT_NE(state, nullptr);
        smem_init();
        const uint32_t free0 = heap_free();
        EXPECT_EQ(smem_alloc(85, modem_size), state);
        EXPECT_EQ(heap_free(), free0);
        uint32_t size = 0;
        EXPECT_EQ(smem_get_addr(85, &size), state);
        EXPECT_EQ(size, modem_size);
        smem_request req = {SMEM_HOST_LEGACY, 85, modem_size, nullptr, SMEM_FLAG_DEFAULT};
        EXPECT_EQ(smem_get_addr_ex(&req), SMEM_OK);
        EXPECT_EQ(req.addr, state);
        EXPECT_EQ(req.flags, 0u);
    });
}

TEST(SmemLegacyHeap, SecondaryRegionKeepsItsOwnFreeOffset) {
    smem_test::run([](Chip &) {
        auto *region = static_cast<uint8_t *>(sim_phys_to_virt(0x00060000));
        const uint32_t free0 = heap_free();
        EXPECT_EQ(smem_alloc_secondary(4, 8), nullptr);   // the fixed area is not there
        void *a = smem_alloc_secondary(310, 10);
        void *b = smem_alloc_secondary(311, 8);
        EXPECT_EQ(a, region);
        EXPECT_EQ(b, region + 16);
        EXPECT_EQ(heap_free(), free0);
        EXPECT_EQ(word_at(208 + 16 * 310 + 12), 0x00060000u);
        uint32_t size = 0;
        EXPECT_EQ(smem_get_addr(311, &size), b);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(smem_alloc_secondary(312, 0x3000), nullptr);   // 24 bytes are gone
    });
}

TEST(SmemLegacyHeap, EntryOutsideTheBlockIsNotHandedOut) {
    smem_test::run([](Chip &) {
        smem_init();
        // Another processor wrote an entry that reaches past the block.
        const uint32_t entry = 208 + 16 * 300;
        set_word(entry + 4, SIM_SMEM_SIZE - 8);
        set_word(entry + 8, 16);
        set_word(entry, 1);
        uint32_t size = 5;
        EXPECT_EQ(smem_get_addr(300, &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(smem_alloc(300, 16), nullptr);
    });
}

TEST(SmemPartitions, TableOfContentsGivesEachHostItsPartition) {
    smem_test::run([](Chip &) {
        EXPECT_EQ(smem_partition_size(SMEM_HOST_MODEM), 0x40000u);
        EXPECT_EQ(smem_partition_size(0), 0x4000u);   // the common partition
        for (uint32_t host : {2u, 3u, 4u, 5u, 6u, 7u}) EXPECT_EQ(smem_partition_size(host), 0u);
        // The headers are mapped.
        EXPECT_EQ(zvrt_lookup_physaddr(SIM_SMEM_BASE + kModemPart), SIM_SMEM_BASE + kModemPart);
        EXPECT_EQ(zvrt_lookup_physaddr(SIM_SMEM_BASE + kCommonPart), SIM_SMEM_BASE + kCommonPart);
    });
    smem_test::Options no_toc;
    no_toc.layout.toc = false;
    smem_test::run(no_toc, [](Chip &) {
        for (uint32_t host = 0; host < 8; ++host) EXPECT_EQ(smem_partition_size(host), 0u);
        // Every host then allocates in the legacy heap.
        const uint32_t free0 = heap_free();
        smem_request req = {SMEM_HOST_MODEM, 428, 340, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_alloc_ex(&req), SMEM_OK);
        EXPECT_EQ(req.addr, block() + free0);
        EXPECT_EQ(req.size, 344u);
        EXPECT_EQ(req.flags, 0u);
    });
}

TEST(SmemPartitions, UncachedItemsGrowUpAndBothProcessorsFindThem) {
    smem_test::run([](Chip &chip) {
        smem_init();
        uint8_t *part = block() + kModemPart;
        const uint32_t ufree0 = word_at(kModemPart + 12);
        smem_request req = {SMEM_HOST_MODEM, 428, 340, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_alloc_ex(&req), SMEM_OK);
        EXPECT_EQ(req.addr, part + ufree0 + 16);
        EXPECT_EQ(req.size, 344u);
        EXPECT_EQ(req.flags, SMEM_FLAG_DEFAULT);
        EXPECT_EQ(word_at(kModemPart + 12), ufree0 + 16 + 344);
        uint16_t h[5];
        std::memcpy(h, part + ufree0, sizeof h);
        EXPECT_EQ(h[0], 0xA5A5);
        EXPECT_EQ(h[1], 428);
        EXPECT_EQ(h[2] | h[3] << 16, 344);   // stored size
        EXPECT_EQ(h[4], 4);                  // data padding
        uint32_t size = 0;
        EXPECT_EQ(chip.modem->find_partition(428, &size), req.addr);
        EXPECT_EQ(size, 344u);

        smem_request again = {SMEM_HOST_MODEM, 428, 0, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_get_addr_ex(&again), SMEM_OK);
        EXPECT_EQ(again.addr, req.addr);
        EXPECT_EQ(again.size, 344u);
        // Asked again with another size: the existing item and a mismatch.
        smem_request other = {SMEM_HOST_MODEM, 428, 400, nullptr, SMEM_FLAG_DEFAULT};
        EXPECT_EQ(smem_alloc_ex(&other), SMEM_SIZE_MISMATCH);
        EXPECT_EQ(other.addr, req.addr);
        EXPECT_EQ(other.size, 344u);
    });
}

TEST(SmemPartitions, ItemTheModemPlacedIsFoundWithoutAllocating) {
    smem_test::run([](Chip &chip) {
        uint32_t size = 0;
        void *modem_table = chip.modem->find_partition(435, &size);   // its SMP2P table
        ASSERT_NE(modem_table, nullptr);
        void *cached = chip.modem->alloc_partition(470, 100, true);
        ASSERT_NE(cached, nullptr);
        smem_init();
        const uint32_t ufree = word_at(kModemPart + 12), cfree = word_at(kModemPart + 16);
        smem_request req = {SMEM_HOST_MODEM, 435, size, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_alloc_ex(&req), SMEM_OK);
        EXPECT_EQ(req.addr, modem_table);
        smem_request c = {SMEM_HOST_MODEM, 470, 0, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_get_addr_ex(&c), SMEM_OK);
        EXPECT_EQ(c.addr, cached);
        EXPECT_EQ(c.size, 104u);
        EXPECT_EQ(c.flags, SMEM_FLAG_DEFAULT | SMEM_FLAG_CACHED);
        EXPECT_EQ(word_at(kModemPart + 12), ufree);
        EXPECT_EQ(word_at(kModemPart + 16), cfree);
    });
}

// A modem may write a stored size that is no multiple of 8 (this side never
// does): the size reported stays the stored size, not rounded past it.
// (Headers stay on word boundaries, so an uncached item that others follow
// has a stored size that is a multiple of 4.)
TEST(SmemPartitions, AReportedSizeNeverReachesPastTheStoredItem) {
    smem_test::run([](Chip &chip) {
        auto *plain = static_cast<uint8_t *>(chip.modem->alloc_partition(471, 4));
        auto *cached = static_cast<uint8_t *>(chip.modem->alloc_partition(472, 100, true));
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(cached, nullptr);
        // The uncached item: stored 8 becomes 4 (the free offset follows);
        // the cached one: stored 128 with padding 28 becomes 101 with none.
        const uint32_t plain_header = uint32_t(plain - block()) - 16;
        set_word(plain_header + 4, 4);
        set_word(plain_header + 8, 0);
        set_word(kModemPart + 12, word_at(kModemPart + 12) - 4);
        const uint32_t cached_header = uint32_t(cached - block()) + 128;
        set_word(cached_header + 4, 101);
        set_word(cached_header + 8, word_at(cached_header + 8) & 0xFFFF0000u);
        smem_init();
        smem_request p = {SMEM_HOST_MODEM, 471, 0, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_get_addr_ex(&p), SMEM_OK);
        EXPECT_EQ(p.addr, plain);
        EXPECT_EQ(p.size, 4u);
        smem_request c = {SMEM_HOST_MODEM, 472, 0, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_get_addr_ex(&c), SMEM_OK);
        EXPECT_EQ(c.addr, block() + cached_header - 101);
        EXPECT_EQ(c.size, 101u);
    });
}

TEST(SmemPartitions, CachedItemPadsToTheCacheLineFromTheTop) {
    smem_test::run([](Chip &chip) {
        smem_init();
        const uint32_t top = 0x40000;
        smem_request req = {SMEM_HOST_MODEM, 460, 100, nullptr,
                            SMEM_FLAG_DEFAULT | SMEM_FLAG_CACHED};
        ASSERT_EQ(smem_alloc_ex(&req), SMEM_OK);
        EXPECT_EQ(req.size, 104u);
        EXPECT_EQ(req.flags, SMEM_FLAG_DEFAULT | SMEM_FLAG_CACHED);
        EXPECT_EQ(word_at(kModemPart + 16), top - 192);   // 128 + 64 bytes
        uint8_t *header = block() + kModemPart + top - 64;
        EXPECT_EQ(req.addr, header - 128);
        uint16_t h[6];
        std::memcpy(h, header, sizeof h);
        EXPECT_EQ(h[0], 0xA5A5);
        EXPECT_EQ(h[1], 460);
        EXPECT_EQ(h[2] | h[3] << 16, 128);
        EXPECT_EQ(h[4], 28);
        EXPECT_EQ(h[5], 48);
        // The top pages are mapped cached.
        EXPECT_EQ(zvrt_lookup_physaddr(SIM_SMEM_BASE + kModemPart + top - 1),
                  SIM_SMEM_BASE + kModemPart + top - 1);
        uint32_t size = 0;
        EXPECT_EQ(chip.modem->find_partition(460, &size), req.addr);
        EXPECT_EQ(size, 104u);
    });
}

// A partition that never holds cached items may give no cache line: it
// works for uncached items and refuses cached ones.
TEST(SmemPartitions, PartitionWithoutACacheLineRefusesOnlyCachedItems) {
    smem_test::run([](Chip &chip) {
        set_word(kToc + 32 + 16, 0);   // the modem partition's cache line
        smem_init();
        EXPECT_EQ(smem_partition_size(SMEM_HOST_MODEM), 0x40000u);
        const uint32_t ufree = word_at(kModemPart + 12), cfree = word_at(kModemPart + 16);
        smem_request cached = {SMEM_HOST_MODEM, 460, 100, nullptr,
                               SMEM_FLAG_DEFAULT | SMEM_FLAG_CACHED};
        EXPECT_EQ(smem_alloc_ex(&cached), SMEM_NO_ROOM);
        EXPECT_EQ(word_at(kModemPart + 16), cfree);
        smem_request get = {SMEM_HOST_MODEM, 460, 0, nullptr, SMEM_FLAG_DEFAULT};
        EXPECT_EQ(smem_get_addr_ex(&get), SMEM_NOT_FOUND);

        smem_request plain = {SMEM_HOST_MODEM, 461, 100, nullptr, SMEM_FLAG_DEFAULT};
        ASSERT_EQ(smem_alloc_ex(&plain), SMEM_OK);
        EXPECT_EQ(plain.addr, block() + kModemPart + ufree + 16);
        uint32_t size = 0;
        EXPECT_EQ(chip.modem->find_partition(461, &size), plain.addr);
    });
}

TEST(SmemPartitions, RequestsOutsideTheRulesAreRefused) {
    smem_test::run([](Chip &) {
        struct Row {
            uint16_t host, id;
            uint32_t size;
            int32_t alloc, get;
        } rows[] = {
            {7, 440, 8, SMEM_INVALID_PARAM, SMEM_INVALID_PARAM},
            {0xFFFE, 440, 8, SMEM_INVALID_PARAM, SMEM_INVALID_PARAM},
            {1, 498, 8, SMEM_INVALID_PARAM, SMEM_INVALID_PARAM},
            {1, 440, 0, SMEM_INVALID_PARAM, SMEM_NOT_FOUND},
            {1, 440, SIM_SMEM_SIZE + 1, SMEM_INVALID_PARAM, SMEM_NOT_FOUND},
            {1, 440, 0x40000, SMEM_NO_ROOM, SMEM_NOT_FOUND},
            {0xFFFF, 441, SIM_SMEM_SIZE, SMEM_ERROR, SMEM_NOT_FOUND},
            {2, 442, 8, SMEM_OK, SMEM_OK},   // no partition: the legacy heap
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.host << "/" << r.id << "/" << r.size);
            smem_request req = {r.host, r.id, r.size, nullptr, SMEM_FLAG_DEFAULT};
            EXPECT_EQ(smem_alloc_ex(&req), r.alloc);
            smem_request get = {r.host, r.id, 0, nullptr, SMEM_FLAG_DEFAULT};
            EXPECT_EQ(smem_get_addr_ex(&get), r.get);
        }
        EXPECT_EQ(smem_alloc_ex(nullptr), SMEM_INVALID_PARAM);
        EXPECT_EQ(smem_get_addr_ex(nullptr), SMEM_INVALID_PARAM);
    });
}

TEST(SmemVersion, EveryProcessorsMaskedWordMustAgree) {
    struct Row {
        uint32_t other;
        uint32_t expected;
    } rows[] = {{0, 1}, {0x000B0001, 1}, {0x000B2002, 1}, {0x000C0000, 0}, {0x000C2002, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.other);
        smem_test::run([&](Chip &) {
            set_word(64 + 4 * 5, r.other);   // another processor's word
            EXPECT_EQ(smem_version_check(3, 0x000B2002, 0xFFFF0000), r.expected);
            EXPECT_EQ(word_at(64 + 4 * 8), 0x000B0000u);   // this processor's word
        });
    }
    smem_test::run([](Chip &) {
        EXPECT_EQ(smem_version_check(4, 1, 0xFFFFFFFF), 0u);      // not a version item
        EXPECT_EQ(smem_version_check(132, 1, 0xFFFFFFFF), 0u);
        EXPECT_EQ(smem_version_check(109, 1, 0xFFFFFFFF), 1u);    // the modem's SMSM word is 1
        EXPECT_EQ(smem_version_check(109, 2, 0xFFFFFFFF), 0u);
    });
}

TEST(SmemSpinlock, NestsAndHoldsTheHighestPriorityUntilTheLastRelease) {
    smem_test::run([](Chip &chip) {
        smem_init();
        zvrt_thread self = zvrt_thread_get_id();
        const int32_t prio = zvrt_thread_get_priority(self);
        spin_lock(3);
        EXPECT_EQ(in_dword(mutex_reg(3)), 1u);
        EXPECT_EQ(zvrt_thread_get_priority(self), 0);
        spin_lock(3);
        spin_lock(2);
        spin_unlock(3);
        EXPECT_EQ(in_dword(mutex_reg(3)), 1u);
        spin_unlock(3);
        EXPECT_EQ(in_dword(mutex_reg(3)), 0u);
        EXPECT_EQ(zvrt_thread_get_priority(self), 0);   // lock 2 still held
        spin_unlock(2);
        EXPECT_EQ(in_dword(mutex_reg(2)), 0u);
        EXPECT_EQ(zvrt_thread_get_priority(self), prio);
        // The modem takes the same mutex afterwards.
        chip.modem->lock(3);
        EXPECT_EQ(in_dword(mutex_reg(3)), 2u);
        chip.modem->unlock(3);
    });
}

// A priority-100 thread holds a mutex that a priority-50 thread waits for,
// and takes and releases a spinlock meanwhile: the release gives back the
// thread's own priority and leaves the lent one to the mutex.
TEST(SmemSpinlock, ReleaseLeavesAPriorityLentThroughAMutexToTheMutex) {
    smem_test::run([](Chip &) {
        smem_init();
        struct Shared {
            zvrt_mutex m;
            int32_t lent = -1, after_spinlock = -1, after_unlock = -1;
        };
        static Shared s;
        s = Shared{};
        zvrt_mutex_init(&s.m);
        zvrt_thread holder = zvrt_test::spawn("holder100", 100, [](void *) {
            zvrt_thread self = zvrt_thread_get_id();
            zvrt_mutex_lock(&s.m);
            zvrt_thread_sleep_ticks(2);   // the waiter arrives meanwhile
            s.lent = zvrt_thread_get_priority(self);
            spin_lock(3);
            spin_unlock(3);
            s.after_spinlock = zvrt_thread_get_priority(self);
            zvrt_mutex_unlock(&s.m);
            s.after_unlock = zvrt_thread_get_priority(self);
        }, nullptr);
        ASSERT_NE(holder, nullptr);
        zvrt_thread_sleep_ticks(1);
        zvrt_thread waiter = zvrt_test::spawn("waiter50", 50, [](void *) {
            zvrt_mutex_lock(&s.m);
            zvrt_mutex_unlock(&s.m);
        }, nullptr);
        ASSERT_NE(waiter, nullptr);
        zvrt_thread_sleep_ticks(5);   // both are done by then
        EXPECT_EQ(s.lent, 50);
        EXPECT_EQ(s.after_spinlock, 50);
        EXPECT_EQ(s.after_unlock, 100);
        zvrt_mutex_destroy(&s.m);
    });
}

TEST(SmemEventLog, RingWrapsAfter2000RecordsAndTheReaderCountsWhatItMissed) {
    smem_test::run([](Chip &) {
        smem_log();
        uint32_t size = 0;
        auto *index = static_cast<uint32_t *>(smem_get_addr(78, &size));
        auto *wrap = static_cast<uint32_t *>(smem_get_addr(417, &size));
        auto *records = static_cast<smem_log_record *>(smem_get_addr(79, &size));
        ASSERT_TRUE(index && wrap && records);
        EXPECT_EQ(size, 40000u);
        for (uint32_t i = 0; i < 2000; ++i) smem_log_event(0, 0x100 + i, i, 0, 0);
        EXPECT_EQ(*index, 0u);
        EXPECT_EQ(*wrap, 1u);
        smem_log_event(0, 0x42, 7, 8, 9);   // the 2,001st
        EXPECT_EQ(records[0].id, 0x80000042u);
        EXPECT_EQ(records[0].data[2], 9u);
        EXPECT_EQ(*index, 1u);
        EXPECT_EQ(*wrap, 1u);

        // A pair across the end of the ring.
        *index = 1999;
        smem_log_event6(0, 0x43, 1, 2, 3, 4, 5, 6);
        EXPECT_EQ(records[1999].id, 0x80000043u);
        EXPECT_EQ(records[0].id, 0x90000043u);
        EXPECT_EQ(records[0].data[0], 4u);
        EXPECT_EQ(*index, 1u);
        EXPECT_EQ(*wrap, 2u);

        // Written: 2 laps + 1. The reader, never having read, lost all but the
        // last 2,000.
        smem_log_record buf[8];
        uint32_t lost = 0, left = 0;
        EXPECT_EQ(smem_log_read(0, 8, buf, &lost, &left), 8);
        EXPECT_EQ(lost, 2001u);
        EXPECT_EQ(left, 1992u);
        EXPECT_EQ(buf[0].id, records[1].id);
        EXPECT_EQ(smem_log_read(0, 0, nullptr, &lost, &left), 0);
        EXPECT_EQ(smem_log_read(0, 1, nullptr, &lost, &left), -1);
        EXPECT_EQ(smem_log_read(2, 1, buf, &lost, &left), -1);
        // The fatal-error path's writer: the same record, the lock left free
        // and the caller's priority untouched.
        zvrt_thread self = zvrt_thread_get_id();
        const int32_t prio = zvrt_thread_get_priority(self);
        smem_log_event_static(0, 0x44, 1, 2, 3);
        EXPECT_EQ(records[1].id, 0x80000044u);
        EXPECT_EQ(*index, 2u);
        EXPECT_EQ(in_dword(mutex_reg(2)), 0u);
        EXPECT_EQ(zvrt_thread_get_priority(self), prio);
        // Log 1 is not up: writes do nothing.
        smem_log_event(1, 1, 2, 3, 4);
        EXPECT_EQ(smem_log_read(1, 8, buf, &lost, &left), 0);
    });
}

// ---- faults of the shared layout are fatal, with the source they come from

struct Corruption {
    const char *name;
    void (*corrupt)();
    const char *source;
};

const Corruption kCorruptions[] = {
    {"heap not initialised", [] { set_word(192, 0); }, "smem.c"},
    {"heap beyond the block", [] { set_word(192 + 8, SIM_SMEM_SIZE); }, "smem.c"},
    {"table of contents version 2", [] { set_word(kToc + 4, 2); }, "smem_partition.c"},
    {"eight partitions", [] { set_word(kToc + 8, 8); }, "smem_partition.c"},
    {"partition not page aligned", [] { set_word(kToc + 32, kModemPart + 8); }, "smem_partition.c"},
    {"partition header without magic", [] { set_word(kModemPart, 0); }, "smem_partition.c"},
    {"partition over the table of contents",
     [] { set_word(kModemPart + 8, 0x41000); }, "smem_partition.c"},
    {"cache line not a power of two", [] { set_word(kToc + 32 + 16, 24); }, "smem_partition.c"},
    {"cache line beyond a page", [] { set_word(kToc + 32 + 16, 8192); }, "smem_partition.c"},
    {"cached items without a cache line",
     [] {
         set_word(kToc + 32 + 16, 0);
         set_word(kModemPart + 16, word_at(kModemPart + 8) - 128);
     },
     "smem_partition.c"},
    {"free offsets out of order",
     [] { set_word(kModemPart + 12, word_at(kModemPart + 16) + 8); }, "smem_partition.c"},
    {"uncached free offset inside the partition header", [] { set_word(kModemPart + 12, 16); }, "smem_partition.c"},
    // Item headers are read and written a word at a time: they lie on
    // 4-byte boundaries.
    {"uncached free offset off a word boundary", [] { set_word(kModemPart + 12, 33); }, "smem_partition.c"},
    {"cached free offset off a word boundary",
     [] { set_word(kModemPart + 16, word_at(kModemPart + 8) - 2); }, "smem_partition.c"},
    {"uncached item header off a word boundary",
     [] {
         // A 5-byte item, then a well-formed header right after its data.
         set_word(kModemPart + 32, 0xA5A5 | 471u << 16);
         set_word(kModemPart + 36, 5);
         set_word(kModemPart + 40, 0);
         set_word(kModemPart + 53, 0xA5A5 | 472u << 16);
         set_word(kModemPart + 57, 11);
         set_word(kModemPart + 61, 0);
         set_word(kModemPart + 12, 53 + 16 + 11);
     },
     "smem_partition.c"},
    {"cached item header off a word boundary",
     [] {
         // A cached item of 101 bytes under the top header, then a
         // well-formed header right below its data.
         const uint32_t size = word_at(kModemPart + 8), top = size - 64, next = top - 101 - 64;
         set_word(kModemPart + top, 0xA5A5 | 473u << 16);
         set_word(kModemPart + top + 4, 101);
         set_word(kModemPart + top + 8, 48u << 16);
         set_word(kModemPart + next, 0xA5A5 | 474u << 16);
         set_word(kModemPart + next + 4, 64);
         set_word(kModemPart + next + 8, 48u << 16);
         set_word(kModemPart + 16, (next - 64) & ~7u);
     },
     "smem_partition.c"},
    {"bad canary", [] { set_word(kModemPart + 32, 0x1234A5A5 & 0xFFFF0000); }, "smem_partition.c"},
    {"padding larger than the item",
     [] { set_word(kModemPart + 32 + 8, 0xFFFF); }, "smem_partition.c"},
};

void PrintTo(const Corruption &c, std::ostream *os) { *os << c.name; }

class SmemCorruptLayoutDeathTest : public testing::TestWithParam<Corruption> {};

TEST_P(SmemCorruptLayoutDeathTest, BringUpStopsWithAFatalError) {
    const Corruption c = GetParam();
    EXPECT_EXIT(smem_test::run([&](Chip &) {
                    c.corrupt();
                    smem_init();
                    smem_request req = {SMEM_HOST_MODEM, 435, 0, nullptr, SMEM_FLAG_DEFAULT};
                    smem_get_addr_ex(&req);
                }),
                ExitedWithCode(SIM_EXIT_RESET), std::string("fatal error: ") + c.source + ":");
}

INSTANTIATE_TEST_SUITE_P(Layouts, SmemCorruptLayoutDeathTest, testing::ValuesIn(kCorruptions),
                         [](const testing::TestParamInfo<Corruption> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The modem rewrites the uncached free offset below the first item once
// the partition is up: the next allocation stops before it would place its
// item header over the partition's own header.
TEST(SmemDeathTest, UncachedFreeOffsetInsideThePartitionHeaderIsFatal) {
    for (uint32_t ufree : {0u, 24u}) {
        SCOPED_TRACE(ufree);
        EXPECT_EXIT(smem_test::run([&](Chip &) {
                        smem_init();
                        set_word(kModemPart + 12, ufree);
                        smem_request req = {SMEM_HOST_MODEM, 436, 64, nullptr, SMEM_FLAG_DEFAULT};
                        smem_alloc_ex(&req);
                        std::exit(word_at(kModemPart) == 0x54525024u ? 0 : 1);
                    }),
                    ExitedWithCode(SIM_EXIT_RESET), "fatal error: smem_partition.c:");
    }
}

// The modem moves the legacy heap's free offset back into the fixed area once
// shared memory is up: the next legacy allocation stops before it would
// place its item over the fixed items.
TEST(SmemDeathTest, LegacyHeapFreeOffsetInsideTheFixedAreaIsFatal) {
    for (uint32_t hfree : {0u, 8640u}) {
        SCOPED_TRACE(hfree);
        EXPECT_EXIT(smem_test::run([&](Chip &) {
                        smem_init();
                        set_word(192 + 4, hfree);
                        smem_alloc(202, 16);
                        std::exit(0);
                    }),
                    ExitedWithCode(SIM_EXIT_RESET), "fatal error: smem.c:");
    }
}

TEST(SmemDeathTest, MisuseIsFatal) {
    EXPECT_EXIT(smem_test::run([](Chip &) { smem_get_addr(498, nullptr); }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: smem.c:");
    EXPECT_EXIT(smem_test::run([](Chip &) { smem_alloc(498, 8); }), ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: smem.c:");
    EXPECT_EXIT(smem_test::run([](Chip &) { spin_lock(8); }), ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: spinlock.c:");
    EXPECT_EXIT(smem_test::run([](Chip &) { spin_unlock(3); }), ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: spinlock.c:");
    // Held by the modem, not by this processor.
    EXPECT_EXIT(smem_test::run([](Chip &chip) {
                    smem_init();
                    chip.modem->lock(3);
                    spin_unlock(3);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: spinlock.c:");
}

}  // namespace
