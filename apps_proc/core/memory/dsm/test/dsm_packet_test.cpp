// Packet operations: push, pull, split, share, write, walk and the
// convenience calls over the start-up pools.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsm.h"
#include "dsm_test_util.h"

namespace {

using dsm_test::contents;
using dsm_test::iota_bytes;
using dsm_test::item_count;
using dsm_test::make_packet;
using dsm_test::names;
using dsm_test::with_pools;
using Bytes = std::vector<uint8_t>;

// The expected numbers below rest on the test set-up: a small item holds 128 bytes, a large one
// 1,024, and a dup item has no data area of its own. The small and dup pools start with 100 free
// items each.
dsm_pool *const small = &dsm_small_item_pool;
dsm_pool *const large = &dsm_large_item_pool;
dsm_pool *const dup = &dsm_dup_item_pool;

// Takes items from a pool until 'left' remain free.
std::vector<dsm_item *> drain(dsm_pool *pool, uint16_t left = 0) {
    // The items are kept as separate buffers, not chained, so that give_back can free them one by
    // one. The loop ends because each allocation lowers free_count.
    std::vector<dsm_item *> taken;
    while (pool->free_count > left) taken.push_back(DSM_NEW_BUFFER(pool));
    return taken;
}
void give_back(std::vector<dsm_item *> &items) {
    for (dsm_item *item : items) DSM_FREE_BUFFER(item);
    // Emptying the vector keeps a second call from freeing the same items again.
    items.clear();
}

TEST(DsmPacket, FreeAppendAndLength) {
    with_pools([] {
        // Three forms of nothing are accepted: a null pointer to the packet, a pointer to a null
        // packet, and the length of a null packet.
        dsm_free_packet(nullptr, DSM_FILE, __LINE__);
        dsm_item *none = nullptr;
        DSM_FREE_PACKET(&none);
        EXPECT_EQ(dsm_length_packet(nullptr), 0u);

        dsm_item *packet = nullptr;
        // 200 bytes take two items, 128 + 72. Appending to a null packet makes the tail the packet
        // itself, and the tail pointer is cleared because the chain now has one owner.
        dsm_item *tail = make_packet(200);
        DSM_APPEND(&packet, &tail);
        EXPECT_EQ(tail, nullptr);
        // The pattern starts at 200, so the joined contents read as one run of 250. The new bytes
        // stay in a third item although the second still has 56 bytes free: append links chains
        // and does not merge them.
        tail = make_packet(50, small, 200);
        DSM_APPEND(&packet, &tail);
        EXPECT_EQ(dsm_length_packet(packet), 250u);
        EXPECT_EQ(item_count(packet), 3u);
        EXPECT_EQ(contents(packet), iota_bytes(250));
        DSM_FREE_PACKET(&packet);
        EXPECT_EQ(packet, nullptr);
    });
}

TEST(DsmPacket, PushdownUsesHeadRoomOrAddsAnItem) {
    with_pools([] {
        // size counts from data_ptr to the end of the data area, so 8 reserved bytes leave 120 of
        // 128.
        dsm_item *packet = DSM_NEW_BUFFER_RESERVED(small, 8);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->size, 120);
        const Bytes body = {9, 9};
        DSM_PUSHDOWN_TAIL(&packet, body.data(), 2, small);
        packet->kind = 4;
        packet->priority = DSM_HIGHEST;

        const Bytes four = {1, 2, 3, 4};
        // The four bytes go into the 8 reserved ones. data_ptr moves back by 4, size grows to 124,
        // and 4 bytes of room remain in front.
        EXPECT_EQ(DSM_PUSHDOWN(&packet, four.data(), 4, small), 4);
        EXPECT_EQ(item_count(packet), 1u);
        EXPECT_EQ(packet->size, 124);
        EXPECT_EQ(contents(packet), (Bytes{1, 2, 3, 4, 9, 9}));

        const Bytes sixteen = iota_bytes(16, 100);
        // 16 bytes do not fit in the remaining 4, so a new item goes in front and the old first
        // item becomes its successor. The new item must carry kind and priority, since readers
        // such as dsm_enqueue look only at the first item.
        dsm_item *old_first = packet;
        EXPECT_EQ(DSM_PUSHDOWN(&packet, sixteen.data(), 16, small), 16);
        EXPECT_EQ(item_count(packet), 2u);
        EXPECT_NE(packet, old_first);
        EXPECT_EQ(packet->pkt_ptr, old_first);
        EXPECT_EQ(packet->kind, 4);
        EXPECT_EQ(packet->priority, DSM_HIGHEST);
        Bytes want = sixteen;
        want.insert(want.end(), {1, 2, 3, 4, 9, 9});
        EXPECT_EQ(contents(packet), want);

        // Null bytes reserve room without copying.
        EXPECT_EQ(DSM_PUSHDOWN(&packet, nullptr, 3, small), 3);
        // 2 + 4 + 16 bytes so far, and the 3 reserved ones count towards the length even though
        // nothing was written to them.
        EXPECT_EQ(dsm_length_packet(packet), 25u);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, PushdownNeverWritesIntoSharedData) {
    with_pools([] {
        // The 32 bytes of head room would be enough for both pushes. It is the sharing alone that
        // forces a new item.
        dsm_item *packet = DSM_NEW_BUFFER_RESERVED(small, 32);
        DSM_PUSHDOWN_TAIL(&packet, "abcd", 4, small);
        dsm_item *copy = nullptr;
        ASSERT_EQ(DSM_SHARE_PACKET(&copy, dup, packet, 0, 4), 4);
        // The owner of the data is barred as well: its references count is 2, so it no longer has
        // the area to itself. Each side gets its own first item, and neither sees the other's
        // byte.
        EXPECT_EQ(DSM_PUSHDOWN(&packet, "xy", 2, small), 2);
        EXPECT_EQ(item_count(packet), 2u);
        EXPECT_EQ(DSM_PUSHDOWN(&copy, "z", 1, small), 1);
        EXPECT_EQ(contents(copy), (Bytes{'z', 'a', 'b', 'c', 'd'}));
        EXPECT_EQ(contents(packet), (Bytes{'x', 'y', 'a', 'b', 'c', 'd'}));
        // Nor behind it.
        EXPECT_EQ(DSM_PUSHDOWN_TAIL(&copy, "!", 1, small), 1);
        EXPECT_EQ(contents(packet), (Bytes{'x', 'y', 'a', 'b', 'c', 'd'}));
        DSM_FREE_PACKET(&packet);
        DSM_FREE_PACKET(&copy);
    });
}

TEST(DsmPacket, PrependThatCannotCompleteChangesNothing) {
    with_pools([] {
        dsm_item *packet = make_packet(10);
        // One small item is left, and 200 bytes need more than its 128. A push that has begun
        // allocating must give back what it took, which the unchanged free_count shows.
        auto taken = drain(small, 1);
        const Bytes header = iota_bytes(200);
        // The functions are called directly because the macros that fill in file and line cannot
        // be stored in a list. Both prepends have the same signature and the same all-or-nothing
        // rule.
        for (auto push : {dsm_pushdown, dsm_pushdown_packed}) {
            EXPECT_EQ(push(&packet, header.data(), 200, small, DSM_FILE, __LINE__), 0);
            EXPECT_EQ(contents(packet), iota_bytes(10));
            EXPECT_EQ(small->free_count, 1);
        }
        give_back(taken);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, PushdownTailFillsRoomThenAddsItemsAndStopsShort) {
    with_pools([] {
        dsm_item *packet = make_packet(100);
        packet->kind = 7;
        packet->priority = DSM_HIGHEST;
        const Bytes more = iota_bytes(200, 100);
        // 28 bytes fill the first item up to 128, and the remaining 172 become 128 + 44 in two new
        // items.
        EXPECT_EQ(DSM_PUSHDOWN_TAIL(&packet, more.data(), 200, small), 200);
        ASSERT_EQ(item_count(packet), 3u);
        EXPECT_EQ(packet->used, 128);
        // Every added item takes over kind and priority, not only the one next to the old end.
        for (dsm_item *item = packet; item; item = item->pkt_ptr) {
            EXPECT_EQ(item->kind, 7);
            EXPECT_EQ(item->priority, DSM_HIGHEST);
        }
        EXPECT_EQ(contents(packet), iota_bytes(300));

        auto taken = drain(small, 2);
        const Bytes lots = iota_bytes(1000);
        // 84 bytes fit behind the last item, 256 in the two items left.
        EXPECT_EQ(DSM_PUSHDOWN_TAIL(&packet, lots.data(), 1000, small), 84 + 256);
        // Unlike the prepends, a tail push that runs out of items keeps what it has written and
        // returns that number, so the caller must compare it with the length asked for.
        EXPECT_EQ(dsm_length_packet(packet), 300u + 340u);
        give_back(taken);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, PushdownPackedEndsNewItemsAtTheirAreaEnd) {
    with_pools([] {
        dsm_item *packet = DSM_NEW_BUFFER_RESERVED(small, 10);
        DSM_PUSHDOWN_TAIL(&packet, "tail", 4, small);
        const Bytes header = iota_bytes(300);
        EXPECT_EQ(DSM_PUSHDOWN_PACKED(&packet, header.data(), 300, small), 300);
        // 10 bytes in place; 290 = 34 + 128 + 128 in new items.
        ASSERT_EQ(item_count(packet), 4u);
        dsm_item *item = packet;
        // The short piece comes first and the full items follow. The header is filled from its end
        // backwards, which keeps the bytes next to the old packet without gaps.
        for (uint16_t used : {34, 128, 128}) {
            EXPECT_EQ(item->used, used);
            // This holds only when used equals size, meaning there is no room behind the payload.
            // In the first item the spare 94 bytes all lie in front, ready for further headers.
            EXPECT_EQ(item->data_ptr + item->used, item->data_ptr + item->size);
            item = item->pkt_ptr;
        }
        // The 4 bytes of the old payload plus the 10 pushed into its head room.
        EXPECT_EQ(item->used, 14);
        Bytes want = header;
        want.insert(want.end(), {'t', 'a', 'i', 'l'});
        EXPECT_EQ(contents(packet), want);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, PullupCrossesItemsAndReleasesEmptyOnes) {
    with_pools([] {
        // Three items of 128, 128 and 44 bytes. Pulling 200 empties the first, which returns to
        // the pool, and takes 72 from the second, leaving 56 + 44.
        dsm_item *packet = make_packet(300);
        Bytes got(200);
        EXPECT_EQ(DSM_PULLUP(&packet, got.data(), 200), 200u);
        EXPECT_EQ(got, iota_bytes(200));
        EXPECT_EQ(item_count(packet), 2u);
        EXPECT_EQ(small->free_count, 98);
        // 56 bytes are exactly what the second item still holds, so it must be released at once
        // and not stay in the chain empty. A null destination only discards the bytes.
        EXPECT_EQ(DSM_PULLUP_SHORT(&packet, nullptr, 56), 56);  // dropped
        EXPECT_EQ(item_count(packet), 1u);
        // Asking for more than there is yields what is left. The packet pointer becomes null once
        // the last item has gone, and pulling from a null packet gives 0.
        EXPECT_EQ(DSM_PULLUP(&packet, got.data(), 1000), 44u);
        // The bytes left were 256 to 299 of the pattern, which wraps at 256, so they read as 0 to
        // 43.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 44), iota_bytes(44, 0));
        EXPECT_EQ(packet, nullptr);
        EXPECT_EQ(DSM_PULLUP(&packet, got.data(), 1), 0u);
    });
}

TEST(DsmPacket, PullNumbers) {
    // The three pulls run one after another on the same packet. A short packet gives -1 for the 8-
    // and 16-bit pulls but 0 for the 32-bit one, whose result has no spare value for failure.
    struct Case {
        uint32_t length;
        int32_t u8;
        int32_t be16;
        uint32_t be32;
        uint32_t left;  // bytes left after the three pulls
    };
    // Bytes are 0x10, 0x11, ...: each pull consumes what it can.
    const Case cases[] = {
        {0, -1, -1, 0, 0},
        {1, 0x10, -1, 0, 0},
        {2, 0x10, -1, 0, 0},
        {3, 0x10, 0x1112, 0, 0},
        {6, 0x10, 0x1112, 0, 0},
        {7, 0x10, 0x1112, 0x13141516, 0},
        {9, 0x10, 0x1112, 0x13141516, 2},
    };
    // A pull that comes up short still uses up the rest. With 2 bytes, the first pull takes one,
    // the 16-bit pull fails and takes the other, and nothing is left. With 6 bytes, the 32-bit
    // pull finds 3, returns 0 and drops them.
    with_pools([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.length);
            // Length 0 is tried with a null packet instead of an empty item.
            dsm_item *packet = c.length ? make_packet(c.length, small, 0x10) : nullptr;
            EXPECT_EQ(DSM_PULL_U8(&packet), c.u8);
            EXPECT_EQ(DSM_PULL_BE16(&packet), c.be16);
            EXPECT_EQ(DSM_PULL_BE32(&packet), c.be32);
            EXPECT_EQ(dsm_length_packet(packet), c.left);
            DSM_FREE_PACKET(&packet);
        }
    });
}

TEST(DsmPacket, PullTailAndKeepHead) {
    with_pools([] {
        dsm_item *packet = make_packet(300);
        Bytes got(150);
        // The last 150 bytes arrive in their original order, starting at byte 150. The third item
        // and most of the second go, leaving 128 + 22 bytes in two items.
        EXPECT_EQ(DSM_PULL_TAIL(&packet, got.data(), 150), 150);
        EXPECT_EQ(got, iota_bytes(150, 150));
        EXPECT_EQ(item_count(packet), 2u);
        EXPECT_EQ(contents(packet), iota_bytes(150));

        // The cut falls exactly on the item boundary, so the second item has to be released and
        // not kept with nothing in it.
        DSM_KEEP_HEAD(&packet, 128);
        EXPECT_EQ(item_count(packet), 1u);
        EXPECT_EQ(contents(packet), iota_bytes(128));
        EXPECT_EQ(small->free_count, 99);

        // Only 128 bytes remain of the 150 asked for. All are taken, and the packet pointer
        // becomes null.
        EXPECT_EQ(DSM_PULL_TAIL(&packet, got.data(), 150), 128);
        EXPECT_EQ(packet, nullptr);
    });
}

TEST(DsmPacket, ExtractPeekAndSeek) {
    with_pools([] {
        dsm_item *packet = make_packet(300);
        Bytes got(100);
        // The copy crosses a boundary: 8 bytes come from the first item and 92 from the second.
        // Extracting leaves the packet as it is, so the next reads still count from its start.
        EXPECT_EQ(dsm_extract(packet, 120, got.data(), 100), 100);
        EXPECT_EQ(got, iota_bytes(100, 120));
        EXPECT_EQ(dsm_extract(packet, 250, got.data(), 100), 50);
        EXPECT_EQ(dsm_extract(packet, 300, got.data(), 100), 0);
        uint8_t b = 0;
        // 299 is the last valid offset. The peek returns success separately because the byte
        // itself may have any value.
        EXPECT_EQ(dsm_peek_byte(packet, 299, &b), 1);
        EXPECT_EQ(b, uint8_t(299));
        EXPECT_EQ(dsm_peek_byte(packet, 300, &b), 0);

        // Seek only: pointer and offset move to the item holding byte 200.
        dsm_item *at = packet;
        // Byte 200 lies in the second item, at 200 - 128 = 72 from its start.
        uint32_t offset = 200;
        EXPECT_EQ(dsm_seek_extract(&at, &offset, nullptr, nullptr), 1);
        EXPECT_EQ(at, packet->pkt_ptr);
        EXPECT_EQ(offset, 72u);

        // A complete copy moves them too; a short one leaves them alone.
        at = packet;
        offset = 130;
        // count is the number wanted on entry and the number copied on return.
        uint32_t count = 20;
        EXPECT_EQ(dsm_seek_extract(&at, &offset, got.data(), &count), 1);
        EXPECT_EQ(count, 20u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 20), iota_bytes(20, 130));
        EXPECT_EQ(at, packet->pkt_ptr);
        EXPECT_EQ(offset, 2u);

        at = packet;
        // Only 10 bytes lie behind offset 290. The copy reports failure but still says how many
        // bytes it delivered, and leaves the position alone so that the caller can retry from the
        // same place.
        offset = 290;
        count = 20;
        EXPECT_EQ(dsm_seek_extract(&at, &offset, got.data(), &count), 0);
        EXPECT_EQ(count, 10u);
        EXPECT_EQ(at, packet);
        EXPECT_EQ(offset, 290u);

        // Exactly at the end there is nothing to copy, which is a plain failure with count 0 and
        // not a fatal error.
        offset = 300;
        count = 5;
        EXPECT_EQ(dsm_seek_extract(&at, &offset, got.data(), &count), 0);
        EXPECT_EQ(count, 0u);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, SplitAtTheStartOrAnItemBoundaryMovesTheChain) {
    with_pools([] {
        dsm_item *packet = make_packet(100);
        dsm_item *tail = nullptr;
        // Splitting at 0 hands the entire chain to the tail and leaves the packet null. The return
        // value is the number of bytes that stay in front.
        EXPECT_EQ(DSM_SPLIT_PACKET(&packet, &tail, 0, dup), 0u);
        EXPECT_EQ(packet, nullptr);
        EXPECT_EQ(contents(tail), iota_bytes(100));
        DSM_FREE_PACKET(&tail);

        packet = make_packet(300);
        // 256 is the end of the second item, so the chain is merely cut there. The dup pool stays
        // full because no data area has to be shared.
        EXPECT_EQ(DSM_SPLIT_PACKET(&packet, &tail, 256, dup), 256u);
        EXPECT_EQ(dup->free_count, 100);
        EXPECT_EQ(contents(packet), iota_bytes(256));
        EXPECT_EQ(contents(tail), iota_bytes(44, 0));
        DSM_FREE_PACKET(&tail);

        // A split point past the end returns the real length, 256, and leaves the tail null.
        EXPECT_EQ(DSM_SPLIT_PACKET(&packet, &tail, 400, dup), 256u);  // nothing behind
        EXPECT_EQ(tail, nullptr);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, SplitInsideAnItemSharesOneDataArea) {
    with_pools([] {
        // Both orders of freeing are tried, because the item that owns the data may go first or
        // last and the area must outlive whichever half remains.
        for (bool head_first : {true, false}) {
            SCOPED_TRACE(head_first ? "head freed first" : "tail freed first");
            dsm_item *packet = make_packet(100);
            packet->app_field = 0xABCD;
            packet->kind = 2;
            dsm_item *owner = packet;
            dsm_item *tail = nullptr;
            // The cut at 40 falls inside the only item. A dup item describes bytes 40 to 99 in
            // place, and nothing is copied.
            EXPECT_EQ(DSM_SPLIT_PACKET(&packet, &tail, 40, dup), 40u);
            ASSERT_NE(tail, nullptr);
            EXPECT_EQ(tail->dup_ptr, owner);
            EXPECT_EQ(tail->data_ptr, owner->data_ptr + 40);
            EXPECT_EQ(tail->used, 60);
            // The share's size covers only its own 60 bytes, although the area goes on behind
            // them, so that nothing is appended in a data area it does not own.
            EXPECT_EQ(tail->size, 60);
            EXPECT_EQ(tail->app_field, 0xABCDu);
            EXPECT_EQ(tail->kind, 2);
            // The owner counts as one user of its data and the share as the other.
            EXPECT_EQ(owner->references, 2);
            EXPECT_EQ(contents(packet), iota_bytes(40));
            EXPECT_EQ(contents(tail), iota_bytes(60, 40));

            // A split of the share refers to the same owner.
            dsm_item *rest = nullptr;
            // The new share must point at the owner and not at tail; otherwise its data would
            // depend on another share staying allocated. tail shrinks to 10 bytes, and rest starts
            // at byte 50.
            EXPECT_EQ(DSM_SPLIT_PACKET(&tail, &rest, 10, dup), 10u);
            EXPECT_EQ(rest->dup_ptr, owner);
            EXPECT_EQ(tail->size, 10);
            EXPECT_EQ(owner->references, 3);
            EXPECT_EQ(contents(rest), iota_bytes(50, 50));
            DSM_FREE_PACKET(&rest);

            // When the owner is freed first, its item must stay out of the pool while tail still
            // points into it, hence 99 free here and 100 only after the second free.
            DSM_FREE_PACKET(head_first ? &packet : &tail);
            EXPECT_EQ(small->free_count, 99);  // the other half still holds it
            DSM_FREE_PACKET(head_first ? &tail : &packet);
            EXPECT_EQ(small->free_count, 100);
            EXPECT_EQ(dup->free_count, 100);
        }
    });
}

TEST(DsmPacket, SplitWithoutAnItemKeepsThePacket) {
    with_pools([] {
        dsm_item *packet = make_packet(100);
        // With no dup item to be had, a split at 50 cannot be made.
        auto taken = drain(dup);
        dsm_item *tail = nullptr;
        // 0 is also the result of a split at the start. Here the caller can tell the difference by
        // the tail staying null and the packet keeping its bytes.
        EXPECT_EQ(DSM_SPLIT_PACKET(&packet, &tail, 50, dup), 0u);
        EXPECT_EQ(tail, nullptr);
        EXPECT_EQ(contents(packet), iota_bytes(100));
        give_back(taken);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, SharePacketReferencesEachSourceItem) {
    with_pools([] {
        dsm_item *packet = make_packet(300);
        for (dsm_item *item = packet; item; item = item->pkt_ptr) item->priority = DSM_HIGHEST;
        dsm_item *copy = nullptr;
        // Bytes 100 to 299 touch all three source items as pieces of 28, 128 and 44, so the share
        // needs one dup item for each.
        EXPECT_EQ(DSM_SHARE_PACKET(&copy, dup, packet, 100, 200), 200);
        EXPECT_EQ(item_count(copy), 3u);
        EXPECT_EQ(contents(copy), iota_bytes(200, 100));
        for (dsm_item *item = packet; item; item = item->pkt_ptr) EXPECT_EQ(item->references, 2);
        EXPECT_EQ(copy->priority, DSM_HIGHEST);

        // Sharing a share refers to the data's owner.
        dsm_item *second = nullptr;
        // The first 10 bytes of copy belong to the first source item, whose count goes to 3:
        // itself, copy and second.
        EXPECT_EQ(DSM_SHARE_PACKET(&second, dup, copy, 0, 10), 10);
        EXPECT_EQ(second->dup_ptr, packet);
        EXPECT_EQ(packet->references, 3);

        // Freeing the original leaves the data readable, because copy still refers to each of its
        // items.
        DSM_FREE_PACKET(&packet);
        EXPECT_EQ(contents(copy), iota_bytes(200, 100));
        DSM_FREE_PACKET(&copy);
        // copy was the last user of the second and third items, which return to the pool. The
        // first one stays out until second is freed too.
        EXPECT_EQ(small->free_count, 99);
        DSM_FREE_PACKET(&second);

        // A short pool gives a short share.
        packet = make_packet(300);
        auto taken = drain(dup, 2);
        // Two dup items cover the first two source items, 128 + 128 bytes. The partial share is
        // kept and its length returned, unlike a split, which gives up altogether.
        EXPECT_EQ(DSM_SHARE_PACKET(&copy, dup, packet, 0, 300), 256);
        DSM_FREE_PACKET(&copy);
        give_back(taken);
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, WrapExternalMemory) {
    with_pools([] {
        // Static because the items point straight at this memory and do not copy it; it has to
        // remain valid until the packet is freed.
        static uint8_t memory[70000];
        for (size_t i = 0; i < sizeof memory; ++i) memory[i] = uint8_t(i * 7);
        dsm_item *packet = nullptr;
        // used is a 16-bit field, so 70,000 bytes need two items, 65,535 + 4,465.
        EXPECT_EQ(DSM_WRAP_EXTERNAL_BUFFER_LONG(&packet, dup, memory, sizeof memory),
                  sizeof memory);
        ASSERT_EQ(item_count(packet), 2u);
        EXPECT_EQ(packet->used, 65535);
        EXPECT_EQ(packet->data_ptr, memory);
        uint8_t b = 0;
        // The last byte is reached through the second item, which shows that it starts where the
        // first one ended.
        EXPECT_EQ(dsm_peek_byte(packet, 69999, &b), 1);
        EXPECT_EQ(b, memory[69999]);
        DSM_FREE_PACKET(&packet);

        auto taken = drain(dup, 1);
        // One dup item is not enough for two pieces. The wrap fails as a whole, leaves the packet
        // null and returns the item it had taken.
        EXPECT_EQ(DSM_WRAP_EXTERNAL_BUFFER_LONG(&packet, dup, memory, sizeof memory), 0u);
        EXPECT_EQ(packet, nullptr);
        EXPECT_EQ(dup->free_count, 1);
        // The same last item is enough for 100 bytes, so the failure above was about the number of
        // items.
        EXPECT_EQ(DSM_WRAP_EXTERNAL_BUFFER(&packet, dup, memory, 100), 100);
        DSM_FREE_PACKET(&packet);
        give_back(taken);
    });
}

TEST(DsmPacket, WriteAtOffsetCopiesSharedDataFirst) {
    with_pools([] {
        dsm_item *packet = make_packet(200);
        dsm_item *copy = nullptr;
        ASSERT_EQ(DSM_SHARE_PACKET(&copy, dup, packet, 0, 200), 200);
        copy->app_field = 9;

        const Bytes patch(20, 0xEE);
        // The patch covers 8 bytes at the end of the first item and 12 at the start of the second.
        // Both are shared, so both are replaced by private copies before anything is written.
        EXPECT_EQ(DSM_WRITE_AT_OFFSET(&copy, small, 120, patch.data(), 20), 20);
        Bytes want = iota_bytes(200);
        std::fill(want.begin() + 120, want.begin() + 140, 0xEE);
        EXPECT_EQ(contents(copy), want);
        EXPECT_EQ(contents(packet), iota_bytes(200));  // the original is untouched
        EXPECT_EQ(copy->dup_ptr, nullptr);
        // The replacement must take over the header fields of the item it stands in for, not only
        // its bytes.
        EXPECT_EQ(copy->app_field, 9u);
        EXPECT_EQ(copy->pkt_ptr->dup_ptr, nullptr);
        DSM_FREE_PACKET(&copy);
        // The replaced dup items have gone back to their pool, and their references on the
        // original have ended. That is what makes the in-place write below possible.
        EXPECT_EQ(dup->free_count, 100);

        // Unshared data is written in place; bytes past the end are appended.
        dsm_item *first = packet;
        // 10 bytes overwrite 190 to 199 and 10 extend the packet to 210. The second item used 72
        // of its 128 bytes, so it has room for them, and the packet keeps its first item.
        EXPECT_EQ(DSM_WRITE_AT_OFFSET(&packet, small, 190, patch.data(), 20), 20);
        EXPECT_EQ(packet, first);
        want = iota_bytes(190);
        want.insert(want.end(), patch.begin(), patch.end());
        EXPECT_EQ(contents(packet), want);

        // A private copy that cannot be made stops the write.
        ASSERT_EQ(DSM_SHARE_PACKET(&copy, dup, packet, 0, 10), 10);
        auto taken = drain(small);
        // The small pool is empty, so the shared bytes cannot be copied. Returning 0 without
        // writing protects the other holder of the data.
        EXPECT_EQ(DSM_WRITE_AT_OFFSET(&copy, small, 0, patch.data(), 5), 0);
        EXPECT_EQ(contents(copy), iota_bytes(10));
        give_back(taken);
        DSM_FREE_PACKET(&copy);
        DSM_FREE_PACKET(&packet);
    });
}

int collect(void *user, const uint8_t *address, uint32_t length) {
    auto *pieces = static_cast<std::vector<Bytes> *>(user);
    pieces->emplace_back(address, address + length);
    // Going on takes a 0, and the second piece answers with 42 to stop the walk. The count comes
    // from the vector, so the caller has to clear it between walks.
    return pieces->size() == 2 ? 42 : 0;
}

TEST(DsmPacket, WalkBytesVisitsPiecesUntilTold) {
    with_pools([] {
        dsm_item *packet = make_packet(300);
        std::vector<Bytes> pieces;
        // All 10 bytes lie within the first item, so there is one piece, and a walk that runs to
        // its end returns 0.
        EXPECT_EQ(dsm_walk_bytes(packet, 100, 10, &pieces, collect), 0);
        EXPECT_EQ(pieces, (std::vector<Bytes>{iota_bytes(10, 100)}));
        pieces.clear();
        // The range has three pieces of 28, 128 and 44 bytes. The last is never visited, and the
        // callback's value comes back unchanged.
        EXPECT_EQ(dsm_walk_bytes(packet, 100, 200, &pieces, collect), 42);
        EXPECT_EQ(pieces, (std::vector<Bytes>{iota_bytes(28, 100), iota_bytes(128, 128)}));
        DSM_FREE_PACKET(&packet);
    });
}

TEST(DsmPacket, ChainsBytesAndBits) {
    with_pools([] {
        // 2,100 bytes need three large items, since two hold 2,048. The items come back empty, so
        // the length is 0.
        dsm_item *chain = DSM_NEW_CHAIN(large, 2100);
        EXPECT_EQ(item_count(chain), 3u);
        EXPECT_EQ(dsm_length_packet(chain), 0u);
        DSM_FREE_PACKET(&chain);
        EXPECT_EQ(DSM_NEW_CHAIN(large, 0), nullptr);

        // 1,024 + 1,024 large, then a remainder of 100 from the small pool.
        chain = DSM_NEW_CHAIN_BY_SIZE(2148);
        ASSERT_EQ(item_count(chain), 3u);
        EXPECT_EQ(chain->pool, large);
        EXPECT_EQ(chain->pkt_ptr->pkt_ptr->pool, small);
        DSM_FREE_PACKET(&chain);

        // This variant also sets the used bytes: 300 are spread over three small items and count
        // as length at once, although nothing has been written.
        chain = DSM_NEW_CHAIN_SIZED(300);
        EXPECT_EQ(item_count(chain), 3u);
        EXPECT_EQ(dsm_length_packet(chain), 300u);
        DSM_FREE_PACKET(&chain);

        const Bytes bytes = iota_bytes(200);
        dsm_item *packet = DSM_BYTES_TO_PACKET(bytes.data(), 200);
        EXPECT_EQ(contents(packet), bytes);
        Bytes out(150);
        EXPECT_EQ(DSM_PACKET_TO_BYTES(&packet, out.data(), 150), 150u);  // bounded
        EXPECT_EQ(out, iota_bytes(150));
        EXPECT_EQ(dsm_length_packet(packet), 50u);
        DSM_FREE_PACKET(&packet);

        // 13 bits round up to 2 bytes. The exact bit length is kept in the low 16 bits of
        // app_field, so code that changes that field loses it.
        packet = DSM_BITS_TO_PACKET(bytes.data(), 13);
        EXPECT_EQ(dsm_length_packet(packet), 2u);
        EXPECT_EQ(packet->app_field & 0xFFFF, 13u);
        EXPECT_EQ(DSM_PACKET_TO_BITS(&packet, out.data(), out.size()), 13u);
        EXPECT_EQ(packet, nullptr);

        packet = DSM_BYTES_TO_PACKET(bytes.data(), 3);  // no bit length
        // Without a bit length the call yields 0 and leaves the packet in place, which is why it
        // can be used again in the next step.
        EXPECT_EQ(DSM_PACKET_TO_BITS(&packet, out.data(), out.size()), 0u);
        // The stored length is not believed beyond the data present: 3 bytes give 24 bits instead
        // of 40.
        packet->app_field = 40;  // claims 5 bytes, holds 3
        EXPECT_EQ(DSM_PACKET_TO_BITS(&packet, out.data(), out.size()), 24u);
        EXPECT_EQ(packet, nullptr);

        // 200 bytes need two small items and one is left. Both calls return null and put the item
        // they took back.
        auto taken = drain(small, 1);
        EXPECT_EQ(DSM_BYTES_TO_PACKET(bytes.data(), 200), nullptr);
        EXPECT_EQ(DSM_NEW_CHAIN_SIZED(200), nullptr);
        EXPECT_EQ(small->free_count, 1);
        give_back(taken);
    });
}

TEST(DsmPacket, BufferChoiceBySizeAndAvailability) {
    with_pools([] {
        struct Case {
            uint32_t size;
            int allow_small;
            bool small_empty, large_empty;
            dsm_pool *want;
        };
        // 512 is the largest size served from the small pool first, and 513 goes to the large one.
        // A small request may fall back to large, but a large request falls back to small only
        // with allow_small set.
        const Case cases[] = {
            {512, 0, false, false, small}, {513, 0, false, false, large},
            {100, 0, true, false, large},  {1000, 0, false, true, nullptr},
            {1000, 1, false, true, small}, {100, 1, true, true, nullptr},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.size << " allow_small " << c.allow_small);
            auto smalls = c.small_empty ? drain(small) : std::vector<dsm_item *>{};
            auto larges = c.large_empty ? drain(large) : std::vector<dsm_item *>{};
            dsm_item *item = DSM_NEW_BUFFER_BY_SIZE(c.size, c.allow_small);
            // The chosen pool is compared, or null when no buffer came back; freeing that null
            // buffer is allowed.
            EXPECT_EQ(item ? item->pool : nullptr, c.want);
            DSM_FREE_BUFFER(item);
            // Naming the small pool must lead to the same choice as choosing by size alone.
            item = DSM_NEW_BUFFER_FLEXIBLE(small, c.size, c.allow_small);
            EXPECT_EQ(item ? item->pool : nullptr, c.want);
            DSM_FREE_BUFFER(item);
            give_back(smalls);
            give_back(larges);
        }
        // A pool other than the two data pools is used as given, whatever the size asked for.
        dsm_item *item = DSM_NEW_BUFFER_FLEXIBLE(dup, 1000, 0);
        EXPECT_EQ(item->pool, dup);
        DSM_FREE_BUFFER(item);

        // Large while more than 'need' are free, then small if allowed;
        // each shortage is event 1926, {1, 1} for the large pool and {1, 0}
        // when the small one is short too.
        static std::vector<std::vector<uint8_t>> events;
        events.clear();
        dsm_set_event_reporter([](uint32_t id, uint8_t length, const void *payload) {
            // The id is stored low byte first: 1926 is 0x0786, recorded as 0x86, 0x07 and followed
            // by the payload.
            std::vector<uint8_t> e = {uint8_t(id), uint8_t(id >> 8)};
            e.insert(e.end(), static_cast<const uint8_t *>(payload), static_cast<const uint8_t *>(payload) + length);
            events.push_back(e);
            return 1;
        });
        auto larges = drain(large, 5);
        // 5 free items are more than 4, so the large pool serves the request and no event is sent.
        // With 5 needed they are not more, and the pool counts as short although it still has
        // items.
        item = DSM_NEW_BUFFER_IF_AVAILABLE(0, 4);
        EXPECT_EQ(item->pool, large);
        DSM_FREE_BUFFER(item);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(DSM_NEW_BUFFER_IF_AVAILABLE(0, 5), nullptr);
        item = DSM_NEW_BUFFER_IF_AVAILABLE(1, 5);
        EXPECT_EQ(item->pool, small);
        DSM_FREE_BUFFER(item);
        // Neither 5 large nor 100 small items are more than 100, so both pools are reported short
        // and nothing is returned.
        EXPECT_EQ(DSM_NEW_BUFFER_IF_AVAILABLE(1, 100), nullptr);
        const std::vector<uint8_t> low_large = {0x86, 0x07, 1, 1}, low_both = {0x86, 0x07, 1, 0};
        // One event from each of the two calls needing 5, and two from the call needing 100, large
        // pool first.
        EXPECT_EQ(events, (std::vector<std::vector<uint8_t>>{low_large, low_large, low_large, low_both}));
        // The reporter is global state and has to be removed, or later tests would go on filling
        // this list.
        dsm_set_event_reporter(nullptr);
        give_back(larges);
    });
}

TEST(DsmPacketDeathTest, MisuseIsFatalAndNamesTheCaller) {
    using Misuse = std::pair<const char *, void (*)()>;
    // The functions are called directly with a made-up file and line, so the message can be
    // checked for exactly that position. Each entry has no captures and builds its own packets.
    const Misuse cases[] = {
        {"split into a non-empty tail",
         [] {
             dsm_item *packet = make_packet(10);
             dsm_item *tail = make_packet(10);
             dsm_split_packet(&packet, &tail, 5, dup, "splitter.c", 31);
         }},
        {"write beyond the end",
         [] {
             // Offset 11 lies past the 10 bytes of the packet and would leave a gap of undefined
             // content.
             dsm_item *packet = make_packet(10);
             dsm_write_at_offset(&packet, small, 11, "x", 1, "splitter.c", 31);
         }},
        {"write no bytes",
         [] {
             dsm_item *packet = make_packet(10);
             dsm_write_at_offset(&packet, small, 0, "x", 0, "splitter.c", 31);
         }},
        {"wrap with a data pool",
         [] {
             // Wrapping needs items without a data area; those of the small pool have one.
             dsm_item *packet = nullptr;
             dsm_wrap_external_buffer(&packet, small, "abc", 3, "splitter.c", 31);
         }},
        {"fill data-less items",
         [] {
             // The reverse case: dup items have no area into which the bytes could be copied.
             dsm_item *packet = nullptr;
             dsm_pushdown_tail(&packet, "abc", 3, dup, "splitter.c", 31);
         }},
    };
    for (const auto &[name, misuse] : cases) {
        SCOPED_TRACE(name);
        // The whole set-up runs inside EXPECT_DEATH, in the child process that dies, so the pools
        // of the test process are untouched and the packets need no freeing.
        EXPECT_DEATH(with_pools(misuse), names("splitter.c", 31));
    }
}

TEST(DsmPacketDeathTest, NullArgumentsAreFatal) {
    using Misuse = std::pair<const char *, void (*)()>;
    const Misuse cases[] = {
        {"seek in no packet",
         [] {
             // Seeking requires a packet, unlike the pulls, which accept a pointer to a null
             // packet and return nothing.
             dsm_item *packet = nullptr;
             uint32_t offset = 0;
             dsm_seek_extract(&packet, &offset, nullptr, nullptr);
         }},
        {"seek copy into no buffer",
         [] {
             // A null buffer is allowed only together with a null count, which asks for a seek
             // alone. With a count there must be somewhere to copy to.
             dsm_item *packet = make_packet(10);
             uint32_t offset = 0, count = 4;
             dsm_seek_extract(&packet, &offset, nullptr, &count);
         }},
        {"walk without callback",
         [] { dsm_walk_bytes(make_packet(10), 0, 4, nullptr, nullptr); }},
        {"extract into no buffer", [] { dsm_extract(make_packet(10), 0, nullptr, 4); }},
        {"pullup of no packet pointer", [] { DSM_PULLUP(nullptr, nullptr, 4); }},
    };
    for (const auto &[name, misuse] : cases) {
        SCOPED_TRACE(name);
        // Only the general fatal text is matched, because seek, walk and extract take no file and
        // line that could be named.
        EXPECT_DEATH(with_pools(misuse), "Error Fatal");
    }
}

}  // namespace
