// Pools: geometry, taking and returning items, memory levels, checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "dsm.h"
#include "dsm_test_util.h"
#include "dsmi.h"

namespace {

using dsm_test::in_kernel;
using dsm_test::names;
using dsm_test::with_pools;

// Few enough that a test can take every item and then ask for one more.
constexpr uint32_t kFewItems = 4;
// Backing store shared by the tests that build their own pool. It has room for 300 items of 64
// bytes, and the spare 64 bytes let a pool start up to 60 bytes into it.
alignas(64) uint8_t g_block[DSM_POOL_MEM_SIZE(300, 64) + 64];

TEST(DsmPool, StartupPoolsHoldHundredAlignedItems) {
    with_pools([] {
        struct Expect {
            dsm_pool *pool;
            uint16_t item_size;
        };
        // The third pool expects size 0, so its items carry no data bytes, yet the alignment and
        // item checks below still apply to them.
        for (auto [pool, item_size] : {Expect{&dsm_small_item_pool, 128},
                                       Expect{&dsm_large_item_pool, 1024},
                                       Expect{&dsm_dup_item_pool, 0}}) {
            EXPECT_EQ(pool->item_count, 100);
            EXPECT_EQ(pool->free_count, 100);
            EXPECT_EQ(pool->item_size, item_size);
            EXPECT_EQ(pool->cookie, DSM_POOL_COOKIE);
            // Takes until the pool answers null, so the vector's size is the number of items that
            // can really be taken, checked apart from the pool's own counters.
            std::vector<dsm_item *> items;
            while (dsm_item *item = DSM_NEW_BUFFER(pool)) items.push_back(item);
            EXPECT_EQ(items.size(), 100u);
            for (dsm_item *item : items) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(item->data_ptr) % 32, 0u);
                EXPECT_EQ(dsm_item_check(item), item_size);
            }
            // Carved items never overlap.
            std::sort(items.begin(), items.end());
            // With the items sorted by address, comparing neighbours is enough. Each header must
            // start at least four bytes past the end of the previous item's data, which leaves
            // room for the trailer that begins there.
            for (size_t i = 1; i < items.size(); ++i)
                EXPECT_GE(reinterpret_cast<uint8_t *>(items[i]),
                          items[i - 1]->data_ptr + item_size + 4);
            for (dsm_item *item : items) DSM_FREE_BUFFER(item);
        }
    });
}

TEST(DsmPool, InitRoundsSizesAndCountsWholeSlots) {
    struct Case {
        // The first pair is what the caller asks for, the second what the pool must store. No row
        // sets both an item size and a pad, because that combination is fatal.
        uint16_t item_size, pad, want_item_size, want_pad;
        uint32_t block_offset, items_for, want_items;
    };
    const uint16_t pad = DSM_ITEM_DEFAULT_PAD;
    // Sizes round up to a multiple of 32: 1 becomes 32, 100 becomes 128 and 65503 becomes 65504
    // (0xFFE0). Rounding 65535 up would give 65536, which does not fit in 16 bits, so it is held
    // at 0xFFE0. Those two rows pass a block sized for no items, so only the stored geometry is
    // tested.
    const Case cases[] = {
        {1, 0, 32, pad, 0, 10, 10},
        {64, 0, 64, pad, 0, 10, 10},
        {100, 0, 128, pad, 0, 10, 10},
        {65503, 0, 0xFFE0, pad, 0, 0, 0},
        {65535, 0, 0xFFE0, pad, 0, 0, 0},
        {0, 0, 0, pad, 0, 10, 10},
        {0, pad, 0, pad, 0, 10, 10},
        // A bigger pad makes every slot bigger.
        {0, uint16_t(pad + 1), 0, uint16_t(pad + 32), 0, 10, 8},
        // A block sized for n items holds n wherever it starts.
        {64, 0, 64, pad, 60, 10, 10},
        {64, 0, 64, pad, 1, 10, 10},
    };
    in_kernel([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "item size " << c.item_size << " pad " << c.pad
                                            << " offset " << c.block_offset);
            dsm_pool pool{};
            // The size macro knows nothing of the row's pad. In the row with the bigger pad the
            // block is therefore cut for ten default slots, and only eight of the wider ones fit.
            const uint32_t size = DSM_POOL_MEM_SIZE(c.items_for, c.want_item_size);
            EXPECT_EQ(dsm_init_pool(&pool, g_block + c.block_offset, size, c.item_size, c.pad, 7,
                                    "creator", 1),
                      c.want_items);
            EXPECT_EQ(pool.item_size, c.want_item_size);
            EXPECT_EQ(pool.pad_size, c.want_pad);
            EXPECT_EQ(pool.pool_id, 7u);
            // -1 means that no memory level is met, as must be the case while none is registered.
            EXPECT_EQ(pool.mem_event_index, -1);
            dsm_pool_check_items(&pool);
            dsm_retire_pool(&pool);
            EXPECT_EQ(pool.cookie, 0u);
        }
    });
}

TEST(DsmPool, InitOfAnInitialisedPoolChangesNothing) {
    with_pools([] {
        // Holding one item makes a rebuild visible: a second init that carved the pool again would
        // not leave 99 free.
        dsm_item *item = DSM_NEW_BUFFER(&dsm_small_item_pool);
        uint32_t reports = dsmi::report_count();
        // The return value is the count of the existing pool, not of the block passed in, and the
        // only trace of the call is one more report.
        EXPECT_EQ(DSM_INIT_POOL(&dsm_small_item_pool, g_block, sizeof g_block, 32, 0, 0), 100);
        EXPECT_EQ(dsm_small_item_pool.free_count, 99);
        EXPECT_EQ(dsm_small_item_pool.item_size, 128);
        EXPECT_EQ(dsmi::report_count(), reports + 1);
        DSM_FREE_BUFFER(item);
    });
}

TEST(DsmPool, NewAndFreeRecordTheCallerAndResetTheItem) {
    with_pools([] {
        dsm_pool *pool = &dsm_small_item_pool;
        dsm_item *item = dsm_new_buffer(pool, "taker.c", 11);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->references, 1);
        EXPECT_EQ(item->size, 128);
        EXPECT_EQ(item->used, 0);
        EXPECT_EQ(item->pool, pool);
        EXPECT_EQ(item->pkt_ptr, nullptr);
        EXPECT_EQ(item->dup_ptr, nullptr);
        EXPECT_EQ(item->link.next, nullptr);
        EXPECT_STREQ(item->last_file, "taker.c");
        EXPECT_EQ(item->last_line, 11u);
        EXPECT_EQ(pool->free_count, 99);
        EXPECT_EQ(pool->stats_min_free_count, 99);

        // Dirties the data so that the fill pattern checked after the free can only come from the
        // free itself.
        std::memset(item->data_ptr, 0x55, item->size);
        item->used = 128;
        item->app_field = 5;
        item->kind = 3;
        // A made-up address that is never followed. Free hands back the old pkt_ptr, which lets a
        // caller walk a chain while releasing it, and clears the field in the item.
        dsm_item *next = reinterpret_cast<dsm_item *>(0x1234);
        item->pkt_ptr = next;
        EXPECT_EQ(dsm_free_buffer(item, "freer.c", 22), next);
        EXPECT_EQ(pool->free_count, 100);
        EXPECT_EQ(item->references, 0);
        EXPECT_STREQ(item->last_file, "freer.c");
        EXPECT_EQ(item->last_line, 22u);
        EXPECT_EQ(item->pkt_ptr, nullptr);
        // The item is still memory inside the pool's block, so it can be read after its return.
        for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(item->data_ptr[i], DSM_FREE_FILL);

        EXPECT_EQ(DSM_FREE_BUFFER(nullptr), nullptr);
    });
}

TEST(DsmPool, EmptyPoolAnswersNullAndReports) {
    in_kernel([] {
        dsm_pool pool{};
        ASSERT_EQ(DSM_INIT_POOL(&pool, g_block, DSM_POOL_MEM_SIZE(kFewItems, 64), 64, 0, 0),
                  kFewItems);
        std::vector<dsm_item *> items;
        for (uint32_t i = 0; i < kFewItems; ++i) items.push_back(DSM_NEW_BUFFER(&pool));
        // The report counter keeps running across calls, so the test compares against this
        // starting value.
        const uint32_t reports = dsmi::report_count();
        EXPECT_EQ(DSM_NEW_BUFFER(&pool), nullptr);
        EXPECT_EQ(dsmi::report_count(), reports + 1);
        // The same episode: counted, not reported again.
        EXPECT_EQ(DSM_NEW_BUFFER(&pool), nullptr);
        EXPECT_EQ(dsmi::report_count(), reports + 1);
        EXPECT_EQ(pool.empty_misses, 2u);
        EXPECT_EQ(pool.stats_min_free_count, 0);
        for (dsm_item *item : items) DSM_FREE_BUFFER(item);
        // The minimum is a low-water mark: returning items does not raise it again.
        EXPECT_EQ(pool.stats_min_free_count, 0);
        dsm_retire_pool(&pool);
    });
}

// Level callbacks record (id, op, free count when called).
struct Call {
    int32_t id, op;
    uint16_t free;
    // Lets whole call sequences be compared with one EXPECT_EQ on the vectors.
    bool operator==(const Call &) const = default;
};
// Level callbacks are plain functions with no user argument, so their record has to be global.
// Tests clear it before the part they measure.
std::vector<Call> g_calls;
void record_level(dsm_pool *pool, int32_t id, int32_t op) {
    g_calls.push_back({id, op, pool->free_count});
}

TEST(DsmPool, LevelsFireDownwardOnTakeAndUpwardOnFree) {
    with_pools([] {
        dsm_pool *pool = &dsm_small_item_pool;
        // The small pool comes with levels 0 to 11 already registered; setting a callback on an
        // unknown level would be fatal.
        for (int id = 0; id <= 11; ++id) {
            dsm_reg_mem_event_cb(pool, id, DSM_MEM_OP_NEW, record_level);
            dsm_reg_mem_event_cb(pool, id, DSM_MEM_OP_FREE, record_level);
        }
        g_calls.clear();
        std::vector<dsm_item *> items;
        while (pool->free_count > 2) items.push_back(DSM_NEW_BUFFER(pool));

        // A take fires a level when the free count drops to one below its threshold. The expected
        // counts 19, 9, 5 and 2 thus belong to thresholds 20, 10, 6 and 3. Levels that share a
        // threshold fire together, the highest first.
        std::vector<Call> want;
        for (int id : {11, 10, 9}) want.push_back({id, DSM_MEM_OP_NEW, 19});
        for (int id = 8; id >= 2; --id) want.push_back({id, DSM_MEM_OP_NEW, 9});
        want.push_back({1, DSM_MEM_OP_NEW, 5});
        want.push_back({0, DSM_MEM_OP_NEW, 2});
        EXPECT_EQ(g_calls, want);
        EXPECT_EQ(pool->mem_event_index, -1);

        g_calls.clear();
        for (dsm_item *item : items) DSM_FREE_BUFFER(item);
        std::vector<Call> back;
        // Frees cross the same levels in reverse order, each when the count reaches the threshold
        // itself, hence the plus one: 2 becomes 3 and 19 becomes 20.
        for (auto it = want.rbegin(); it != want.rend(); ++it)
            back.push_back({it->id, DSM_MEM_OP_FREE, uint16_t(it->free + 1)});
        EXPECT_EQ(g_calls, back);
        EXPECT_EQ(pool->mem_event_index, 11);
    });
}

TEST(DsmPool, RegisteringLevelsKeepsThemSortedAndTracksTheFreeCount) {
    in_kernel([] {
        dsm_pool pool{};
        ASSERT_EQ(DSM_INIT_POOL(&pool, g_block, DSM_POOL_MEM_SIZE(10, 64), 64, 0, 0), 10);
        std::vector<dsm_item *> items;
        for (int i = 0; i < 6; ++i) items.push_back(DSM_NEW_BUFFER(&pool));  // 4 free
        // Registered out of threshold order on purpose, and with ids that do not follow the
        // thresholds either.
        dsm_reg_mem_event_level(&pool, 5, 8);
        dsm_reg_mem_event_level(&pool, 3, 2);
        dsm_reg_mem_event_level(&pool, 9, 4);
        // Sorted by threshold: id 3 (2), id 9 (4), id 5 (8); 4 free meets two.
        EXPECT_EQ(pool.mem_levels[0].level_id, 3);
        EXPECT_EQ(pool.mem_levels[1].level_id, 9);
        EXPECT_EQ(pool.mem_levels[2].level_id, 5);
        EXPECT_EQ(pool.mem_levels[3].level_id, DSM_MEM_LEVEL_UNUSED);
        EXPECT_EQ(pool.mem_event_index, 1);
        EXPECT_EQ(dsm_get_mem_event_level(&pool, 9), 4);

        // Moving a level carries its callbacks along.
        dsm_reg_mem_event_cb(&pool, 3, DSM_MEM_OP_FREE, record_level);
        // Raising id 3 from 2 to 9 puts it last: id 9 (4), id 5 (8), id 3 (9). With 4 free only
        // the first is met, so the index falls from 1 to 0.
        dsm_reg_mem_event_level(&pool, 3, 9);
        EXPECT_EQ(pool.mem_levels[2].level_id, 3);
        EXPECT_EQ(pool.mem_levels[2].free_event_cb, record_level);
        EXPECT_EQ(pool.mem_event_index, 0);
        g_calls.clear();
        for (dsm_item *item : items) DSM_FREE_BUFFER(item);
        // The frees take the count from 4 to 10. Passing 8 meets id 5, which has no callback, so
        // the one recorded call is id 3 at 9.
        EXPECT_EQ(g_calls, (std::vector<Call>{{3, DSM_MEM_OP_FREE, 9}}));
        dsm_retire_pool(&pool);
    });
}

dsm_item *g_freed_item;
void *g_freed_arg;
void on_item_freed(void *arg, dsm_item *item) {
    g_freed_arg = arg;
    g_freed_item = item;
}

TEST(DsmPool, ItemFreedHookSeesEachReturnedItem) {
    with_pools([] {
        // Only the address matters, to show that the hook gets its argument back unchanged.
        int tag;
        dsm_small_item_pool.item_freed_cb = on_item_freed;
        dsm_small_item_pool.item_freed_arg = &tag;
        dsm_item *item = DSM_NEW_BUFFER(&dsm_small_item_pool);
        DSM_FREE_BUFFER(item);
        EXPECT_EQ(g_freed_item, item);
        EXPECT_EQ(g_freed_arg, &tag);
    });
}

TEST(DsmPool, ReferenceCountStopsShortOfWrapping) {
    in_kernel([] {
        dsm_pool dup{};
        // 300 items are more than the 254 shares need, so a refused share below is due to the
        // reference count and not to an empty pool.
        ASSERT_EQ(DSM_INIT_POOL(&dup, g_block, DSM_POOL_MEM_SIZE(300, 0), 0, 0, 0), 300);
        dsm_pool data{};
        // A separate block, because the other pool already occupies g_block.
        alignas(64) static uint8_t block[DSM_POOL_MEM_SIZE(1, 64)];
        ASSERT_EQ(DSM_INIT_POOL(&data, block, sizeof block, 64, 0, 0), 1);
        dsm_item *packet = dsm_test::make_packet(10, &data);
        std::vector<dsm_item *> shares;
        // The packet starts with one reference and each share adds one, so 254 shares bring it to
        // 255.
        for (int i = 0; i < 254; ++i) {
            dsm_item *copy = nullptr;
            ASSERT_EQ(DSM_SHARE_PACKET(&copy, &dup, packet, 0, 10), 10);
            shares.push_back(copy);
        }
        EXPECT_EQ(packet->references, 255);
        dsm_item *copy = nullptr;
        // At the limit both sharing and splitting return 0 and leave the output pointer null. The
        // free count afterwards shows that neither kept an item.
        EXPECT_EQ(DSM_SHARE_PACKET(&copy, &dup, packet, 0, 10), 0);
        EXPECT_EQ(copy, nullptr);
        dsm_item *tail = nullptr;
        EXPECT_EQ(DSM_SPLIT_PACKET(&packet, &tail, 5, &dup), 0u);
        EXPECT_EQ(tail, nullptr);
        EXPECT_EQ(dup.free_count, 300 - 254);

        // Gives up just the packet's own reference. The data item goes back to its pool when the
        // last share is freed.
        DSM_FREE_PACKET(&packet);
        EXPECT_EQ(data.free_count, 0);  // still shared
        for (dsm_item *s : shares) DSM_FREE_PACKET(&s);
        EXPECT_EQ(data.free_count, 1);
        dsm_retire_pool(&dup);
        dsm_retire_pool(&data);
    });
}

// ---- fatal errors -----------------------------------------------------------

dsm_pool g_broken_pool;  // never initialised: wrong cookie

struct Damage {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*harm)(dsm_item *item);
    bool names_last_user;  // a damaged header cannot be trusted to name anyone
};

// The first harm is itself a valid free, and it is the later one that dies. The trailer entry
// flips a bit in the first byte past the data.
const Damage kDamage[] = {
    {"double free", [](dsm_item *item) { dsm_free_buffer(item, "first_free.c", 4321); }, true},
    {"trailer overwritten", [](dsm_item *item) { item->data_ptr[item->size] ^= 1; }, true},
    {"wrong pool cookie", [](dsm_item *item) { item->pool = &g_broken_pool; }, true},
    {"header overwritten", [](dsm_item *item) { item->header_guard = 0; }, false},
};

TEST(DsmPoolDeathTest, DamagedItemsAreFatalAndNameTheLastUser) {
    for (const Damage &d : kDamage) {
        SCOPED_TRACE(d.name);
        // Recognises the entry by its function, so the double free must stay first in the table.
        const bool double_free = d.harm == kDamage[0].harm;
        // Free records its caller, so after a double free the last user is the first freer, not
        // the code that took the item.
        const std::string who = double_free ? names("first_free.c", 4321)
                                            : names("user.c", 77);
        // The death statement runs in a child process, so the damage never reaches the pools of
        // this one.
        EXPECT_DEATH(with_pools([&] {
                         dsm_item *item = dsm_new_buffer(&dsm_small_item_pool, "user.c", 77);
                         d.harm(item);
                         dsm_free_buffer(item, "later.c", 5);
                     }),
                     d.names_last_user ? who : std::string("dsm:"));
    }
}

TEST(DsmPoolDeathTest, MisuseOfPoolsIsFatal) {
    using Misuse = std::pair<const char *, void (*)()>;
    // The two unknown-level cases use the dup pool, which has no levels 0 and 1, while the small
    // pool does.
    const Misuse cases[] = {
        {"item size and pad",
         [] {
             dsm_pool pool{};
             DSM_INIT_POOL(&pool, g_block, sizeof g_block, 64, 8, 0);
         }},
        {"level id 25", [] { dsm_reg_mem_event_level(&dsm_small_item_pool, 25, 1); }},
        {"level id -1", [] { dsm_reg_mem_event_level(&dsm_small_item_pool, -1, 1); }},
        {"callback of unknown level",
         [] { dsm_reg_mem_event_cb(&dsm_dup_item_pool, 0, DSM_MEM_OP_NEW, record_level); }},
        {"callback op 2",
         [] { dsm_reg_mem_event_cb(&dsm_small_item_pool, 0, 2, record_level); }},
        {"threshold of unknown level", [] { dsm_get_mem_event_level(&dsm_dup_item_pool, 1); }},
        {"retire with items out",
         [] {
             // The item is dropped deliberately: it must still be out when the pool is retired.
             DSM_NEW_BUFFER(&dsm_large_item_pool);
             dsm_retire_pool(&dsm_large_item_pool);
         }},
        {"retire unknown pool", [] { dsm_retire_pool(&g_broken_pool); }},
        {"take from low address", [] { DSM_NEW_BUFFER(reinterpret_cast<dsm_pool *>(16)); }},
        {"damaged free item",
         [] {
             dsm_item *item = DSM_NEW_BUFFER(&dsm_small_item_pool);
             DSM_FREE_BUFFER(item);
             // The item is already back in the pool, so no later free would look at it; the walk
             // over all pools has to find the damage.
             item->data_ptr[item->size] = 0;
             dsm_check_all_pools();
         }},
        {"looping packet",
         [] {
             dsm_item *a = DSM_NEW_BUFFER(&dsm_small_item_pool);
             dsm_item *b = DSM_NEW_BUFFER(&dsm_small_item_pool);
             // Two items that point at each other form a chain with no end, which the check must
             // notice instead of following it forever.
             a->pkt_ptr = b;
             b->pkt_ptr = a;
             dsm_packet_check(a);
         }},
    };
    for (const auto &[name, misuse] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(with_pools(misuse), "Error Fatal");
    }
}

TEST(DsmPool, ChecksPassOnHealthyItemsAndPackets) {
    with_pools([] {
        dsm_item *packet = dsm_test::make_packet(300);
        dsm_packet_check(packet);
        // A null packet counts as an empty one and passes.
        dsm_packet_check(nullptr);
        // Runs while the packet is still held, so the walk meets items in use as well as free
        // ones.
        dsm_check_all_pools();
        EXPECT_EQ(dsm_item_check(packet), 128u);
        DSM_FREE_PACKET(&packet);
    });
}

}  // namespace
