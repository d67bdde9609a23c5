// Packet pools, chains and checksums over the start-up layout.
#include <gtest/gtest.h>

#include <string.h>

#include <numeric>

#include "ipstack_testing.h"
#include "net_peer.h"
#include "netbuf.h"

namespace {

using ipstack_test::buffers_out;
using ipstack_test::run;

// A chain of buffers holding the given byte counts, the bytes 0, 1, 2 ...
netbuf *chain_of(const std::vector<uint32_t> &lens, uint32_t headroom = 0) {
    netbuf *head = nullptr, *tail = nullptr;
    uint8_t v = 0;
    uint32_t total = 0;
    for (uint32_t n : lens) {
        netbuf *b = pk_alloc(n + headroom, 1);
        EXPECT_NE(b, nullptr);
        b->data = b->buf_start + headroom;
        for (uint32_t i = 0; i < n; ++i) b->data[i] = v++;
        b->len = n;
        total += n;
        if (head == nullptr) head = b;
        else {
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    }
    head->total_len = total;
    return head;
}

std::vector<uint8_t> bytes_of(const netbuf *p) {
    std::vector<uint8_t> out;
    for (; p != nullptr; p = p->next) out.insert(out.end(), p->data, p->data + p->len);
    return out;
}

TEST(NetBuf, AllocTakesTheSmallestPoolThatFits) {
    run([] {
        const struct { uint32_t ask, got; } cases[] = {{1, 128}, {128, 128}, {129, 512}, {600, 2020}, {2020, 2020}};
        for (const auto &c : cases) {
            netbuf *b = pk_alloc(c.ask, 0);
            ASSERT_NE(b, nullptr) << c.ask;
            EXPECT_EQ(b->buf_size, c.got) << c.ask;
            EXPECT_EQ(b->inuse, 1);
            EXPECT_EQ(b->flags, NB_ALLOCATED);
            EXPECT_EQ(b->data, b->buf_start);
            EXPECT_EQ(b->pmtu, NB_PATH_MTU_DEFAULT);
            pk_free(b);
        }
        EXPECT_EQ(pk_alloc(3000, 0), nullptr);
        EXPECT_EQ(buffers_out(), 0u);
        // a full pool hands out the next size up
        std::vector<netbuf *> small;
        for (int i = 0; i < 16; ++i) small.push_back(pk_alloc(100, 0));
        netbuf *b = pk_alloc(100, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->buf_size, 512u);
        pk_free(b);
        for (netbuf *s : small) pk_free(s);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetBuf, ASecondReleaseChangesNoPoolAndIsCounted) {
    run([] {
        pk_stats before;
        pk_stats_get(&before);
        netbuf *b = pk_alloc(100, 0);
        pk_free(b);
        pk_pool_info p0;
        pk_pool_info_get(0, &p0);
        pk_free(b);
        pk_pool_info p1;
        pk_pool_info_get(0, &p1);
        EXPECT_EQ(p1.free, p0.free);
        pk_stats after;
        pk_stats_get(&after);
        EXPECT_EQ(after.multiple_frees, before.multiple_frees + 1);
        EXPECT_EQ(after.free_count, before.free_count);
        // a buffer of no pool's size is refused and counted
        netbuf fake{};
        fake.buf_size = 999;
        fake.inuse = 1;
        pk_free(&fake);
        pk_stats_get(&after);
        EXPECT_EQ(after.bad_length, before.bad_length + 1);
        // the next alloc hands the buffer out once only
        netbuf *x = pk_alloc(100, 0), *y = pk_alloc(100, 0);
        EXPECT_NE(x, y);
        pk_free(x);
        pk_free(y);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetBuf, PoolCreationRefusesWhatDoesNotFit) {
    run([] {
        EXPECT_EQ(pk_pool_count(), 3u);
        EXPECT_EQ(pk_init(4096, 10), -1);   // three pools exist
        ipstack_test::Options o;
        (void)o;
    });
    ipstack_test::Options none;
    none.start = false;
    run(none, [] {
        EXPECT_EQ(pk_init(64, 10), -1);
        EXPECT_EQ(pk_init(5124, 10), -1);
        EXPECT_EQ(pk_init(512, 0), -1);
        EXPECT_EQ(pk_init(512, 61), -1);
        EXPECT_EQ(pk_init(512, 4), 0);
        EXPECT_EQ(pk_init(512, 4), -1);   // that size exists
        EXPECT_EQ(pk_init(128, 2), 0);
        pk_pool_info p;
        ASSERT_EQ(pk_pool_info_get(0, &p), 0);
        EXPECT_STREQ(p.name, "Q0128");   // kept in ascending size
        EXPECT_EQ(p.mbufs, 3u);          // count * 150 / 100
    });
}

TEST(NetBuf, ARetiringPoolGoesAtItsLastReturn) {
    run([] {
        netbuf *a = pk_alloc(600, 0), *b = pk_alloc(600, 0);
        ASSERT_EQ(pk_reserve(2020, 0, 1), 0);
        EXPECT_EQ(pk_pool_count(), 3u);
        EXPECT_EQ(pk_alloc(600, 0), nullptr);   // nothing free is handed out any more
        pk_free(a);
        EXPECT_EQ(pk_pool_count(), 3u);
        pk_free(b);
        EXPECT_EQ(pk_pool_count(), 2u);
        EXPECT_EQ(pk_alloc(600, 0), nullptr);
        EXPECT_EQ(pk_init(2020, 4), 0);   // the slot is free again
        EXPECT_EQ(pk_reserve(999, 1, 0), -1);
        EXPECT_EQ(pk_reserve(128, 17, 0), -1);
    });
}

TEST(NetBuf, ChainChecksumMatchesThePeersOverAnOddMiddleBuffer) {
    run([] {
        for (const std::vector<uint32_t> &lens : std::vector<std::vector<uint32_t>>{
                 {20, 7, 33}, {1, 1, 1}, {100, 101, 3}, {500, 499, 501}, {64}}) {
            netbuf *c = chain_of(lens, 1);
            const std::vector<uint8_t> all = bytes_of(c);
            EXPECT_EQ(uint16_t(~pk_cksum(c, 0, 0)), net_peer::checksum(all.data(), all.size()));
            EXPECT_EQ(pk_cksum_complement(c), net_peer::checksum(all.data(), all.size()));
            // from an offset into the first buffer, with a seed
            EXPECT_EQ(uint16_t(~pk_cksum(c, 0x1234, 1)),
                      net_peer::checksum(all.data() + 1, all.size() - 1, 0x1234));
            pk_free(c);
        }
        const uint8_t w[4] = {0x00, 0x01, 0xf2, 0x03};
        EXPECT_EQ(cksum(w, 2), net_peer::fold(net_peer::ones_sum(w, 4)));
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetBuf, ChainDataOperationsKeepTheirEdges) {
    run([] {
        // 100 bytes at offset 0 into two buffers, the first with 60 bytes of room
        netbuf *c = chain_of({0, 0});
        c->data = c->buf_start + (c->buf_size - 60);
        c->total_len = 0;
        uint8_t in[100];
        std::iota(in, in + 100, uint8_t(0));
        EXPECT_EQ(pkt_chain_write_at(c, 0, in, 100), 100);
        EXPECT_EQ(c->len, 60u);
        EXPECT_EQ(c->next->len, 40u);
        EXPECT_EQ(c->total_len, 100u);
        uint8_t out[100] = {};
        EXPECT_EQ(pkt_chain_read_at(c, 0, out, 100), 100);
        EXPECT_EQ(memcmp(in, out, 100), 0);
        EXPECT_EQ(pkt_chain_read_at(c, 100, out, 10), 0);   // at the total length
        EXPECT_EQ(pkt_chain_write_at(c, 101, in, 1), -1);
        EXPECT_EQ(pkt_chain_read_at(c, -1, out, 1), -1);
        pk_free(c);

        // trimming 10 from a chain whose last buffer holds 4
        c = chain_of({30, 20, 4});
        uint8_t tail[10];
        ASSERT_EQ(pkt_chain_trim_tail(c, 10, tail), 0);
        EXPECT_EQ(c->next->next, nullptr);
        EXPECT_EQ(c->next->len, 14u);
        EXPECT_EQ(c->total_len, 44u);
        EXPECT_EQ(tail[0], 44);
        EXPECT_EQ(tail[9], 53);
        EXPECT_EQ(pkt_chain_trim_tail(c, 45, nullptr), -1);
        pk_free(c);

        // a 40-byte pull-up on a full first buffer of 20 makes a new head
        c = chain_of({20, 60});
        c->data = c->buf_start + c->buf_size - 20;
        memmove(c->data, c->buf_start, 20);
        netbuf *old = c;
        ASSERT_EQ(pkt_chain_pullup(&c, 40, PKT_META_NET), 0);
        EXPECT_NE(c, old);
        EXPECT_EQ(c->len, 40u);
        EXPECT_EQ(c->buf_size, 128u);
        std::vector<uint8_t> all = bytes_of(c);
        ASSERT_EQ(all.size(), 80u);
        for (uint32_t i = 0; i < 80; ++i) EXPECT_EQ(all[i], i);
        EXPECT_EQ(pkt_chain_pullup(&c, 81, 0), -1);
        pk_free(c);

        // copy across both chains: 150 bytes from offset 5 of a 3-buffer
        // source into two empty 128-byte buffers
        netbuf *src = chain_of({40, 60, 70});
        netbuf *dst = chain_of({0, 0});
        dst->total_len = 0;
        ASSERT_EQ(pkt_chain_copy(dst, 0, src, 5, 150), 150);
        EXPECT_EQ(dst->len, 128u);
        EXPECT_EQ(dst->next->len, 22u);
        EXPECT_EQ(dst->total_len, 150u);
        std::vector<uint8_t> got = bytes_of(dst);
        ASSERT_EQ(got.size(), 150u);
        for (uint32_t i = 0; i < 150; ++i) EXPECT_EQ(got[i], uint8_t(i + 5));
        EXPECT_EQ(pkt_chain_copy(dst, 0, src, 100, 71), -1);   // the source holds 70 from there
        EXPECT_EQ(pkt_chain_copy(dst, 0, src, 171, 0), -1);
        pk_free(src);
        pk_free(dst);

        // find and trim head
        c = chain_of({10, 10, 10});
        int32_t inner = 0;
        EXPECT_EQ(pkt_chain_find(c, 15, &inner), c->next);
        EXPECT_EQ(inner, 5);
        EXPECT_EQ(pkt_chain_find(c, 30, &inner), nullptr);
        c = pkt_chain_trim_head(c, 12, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->total_len, 18u);
        EXPECT_EQ(bytes_of(c).front(), 12);
        pk_free(c);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(NetBuf, WholePacketOperationsCopyAndRelease) {
    run([] {
        const uint8_t data[300] = {1, 2, 3};
        netbuf *p = pk_from_data(data, 300, 40);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->buf_size, 512u);
        EXPECT_EQ(p->data - p->buf_start, 40);
        netbuf *c = chain_of({100, 50, 7});
        netbuf *one = pk_pullup(c, 12);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->next, nullptr);
        EXPECT_EQ(one->len, 157u);
        EXPECT_EQ(one->data - one->buf_start, 12);
        netbuf *same = pk_headroom(one, 12);
        EXPECT_EQ(same, one);
        netbuf *moved = pk_headroom(one, 60);
        EXPECT_EQ(moved->data - moved->buf_start, 60);
        netbuf *front = pk_prepend(moved, 64);
        ASSERT_NE(front, nullptr);
        EXPECT_EQ(front->next, moved);
        EXPECT_EQ(front->total_len, 157u);
        uint8_t out[157];
        uint32_t remaining = 1;
        netbuf *rest = pk_copy_out(out, front->next, 100, &remaining);
        front->next = nullptr;
        pk_free(front);
        EXPECT_EQ(remaining, 0u);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest->len, 57u);
        netbuf *d = pk_dup(rest);
        EXPECT_EQ(bytes_of(d), bytes_of(rest));
        pk_free(d);
        pk_free(rest);
        pk_free(p);
        EXPECT_EQ(buffers_out(), 0u);
        // queues keep their marks
        pktq q{};
        netbuf *a = pk_alloc(10, 0), *b = pk_alloc(10, 0);
        pktq_put(&q, a);
        pktq_put(&q, b);
        EXPECT_EQ(q.hiwat, 2);
        EXPECT_EQ(pktq_remove(&q, a), a);
        EXPECT_EQ(pktq_remove(&q, a), nullptr);
        EXPECT_EQ(pktq_get(&q), b);
        EXPECT_EQ(pktq_get(&q), nullptr);
        pk_free(a);
        pk_free(b);
    });
}

}  // namespace
