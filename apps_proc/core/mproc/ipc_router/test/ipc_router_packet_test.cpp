// Router packets: headroom, chains, pulls and trims, wrapped memory and the
// integrity word.
#include <gtest/gtest.h>

#include <string>

#include "ipc_router_packet.h"
#include "zv_kernel_test.h"
#include "zvrt.h"

namespace {

// Reads the packet through a peek, which leaves it intact, and sizes the string from the length of
// the whole chain. Data spread over several buffers can so be compared as one string.
std::string bytes(const ipc_router_packet *p) {
    std::string s(ipc_router_packet_length(p), '\0');
    ipc_router_packet_peek(p, 0, s.data(), uint32_t(s.size()));
    return s;
}

// Walks the next links from the first buffer; a null packet counts as 0.
uint32_t buffers(const ipc_router_packet *p) {
    uint32_t n = 0;
    for (; p != nullptr; p = p->next) ++n;
    return n;
}

TEST(IpcRouterPacket, AHeaderGoesIntoTheHeadroomUntilItIsUsedUpThenIntoANewFirstBuffer) {
    ipc_router_packet *p = ipc_router_packet_from("payload", 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uint32_t(p->data - p->area), IPC_ROUTER_PACKET_HEADROOM);
    // The 7 bytes asked for are rounded up, as the capacity must be a multiple of 4.
    EXPECT_EQ(p->capacity % 4, 0u);
    const std::string h16(16, 'h'), h20(20, 'H');
    ASSERT_EQ(ipc_router_packet_push(&p, h16.data(), 16), 0);
    EXPECT_EQ(buffers(p), 1u);   // 16 of the 32 bytes of headroom
    // Headroom left is 32 - 16 = 16 bytes, too few for 20, so a new buffer goes in front. The push
    // takes the address of p because the first buffer can change.
    ASSERT_EQ(ipc_router_packet_push(&p, h20.data(), 20), 0);
    EXPECT_EQ(buffers(p), 2u);   // 20 more do not fit
    EXPECT_EQ(bytes(p), h20 + h16 + "payload");
    ipc_router_packet_free(&p);
    EXPECT_EQ(p, nullptr);
}

TEST(IpcRouterPacket, AppendFillsTheLastBufferFirstAndPullFreesTheBuffersItEmpties) {
    ipc_router_packet *p = ipc_router_packet_new(0, 6);   // room for 8 (rounded to 4)
    ASSERT_EQ(ipc_router_packet_append(&p, "abcde", 5), 0);
    // The first buffer holds 5 of its 8 bytes, so "fgh" fills it and "ij" goes into a second one.
    ASSERT_EQ(ipc_router_packet_append(&p, "fghij", 5), 0);
    EXPECT_EQ(buffers(p), 2u);
    EXPECT_EQ(p->used, 8u);
    EXPECT_EQ(bytes(p), "abcdefghij");
    // Eight bytes plus the terminator that EXPECT_STREQ needs.
    char out[9] = {};
    // Exactly the first buffer's 8 bytes are taken, so it is freed and p moves on to the one
    // holding "ij".
    EXPECT_EQ(ipc_router_packet_pull(&p, out, 8), 8u);
    EXPECT_STREQ(out, "abcdefgh");
    EXPECT_EQ(buffers(p), 1u);
    EXPECT_EQ(ipc_router_packet_pull(&p, out, 8), 2u);
    EXPECT_EQ(p, nullptr);   // nothing left
    ipc_router_packet *fresh = nullptr;
    ASSERT_EQ(ipc_router_packet_append(&fresh, "x", 1), 0);   // a packet made by appending
    EXPECT_EQ(bytes(fresh), "x");
    ipc_router_packet_free(&fresh);
}

TEST(IpcRouterPacket, TrimKeepsTheFrontAndCopyMakesOneBuffer) {
    ipc_router_packet *p = ipc_router_packet_from("0123", 4);
    ASSERT_EQ(ipc_router_packet_append(&p, "456789", 6), 0);
    // Forty bytes exceed even the untouched headroom of 32, so the push adds a third buffer in
    // front of the two that hold the digits.
    ASSERT_EQ(ipc_router_packet_push(&p, std::string(40, '-').data(), 40), 0);
    ASSERT_EQ(buffers(p), 3u);
    // With a null destination the bytes are dropped; 40 is just the size of the pushed header.
    ipc_router_packet_pull(&p, nullptr, 40);
    ipc_router_packet *one = ipc_router_packet_copy(p);
    EXPECT_EQ(buffers(one), 1u);
    EXPECT_EQ(bytes(one), "0123456789");
    // Three bytes lie within the first buffer, so the second is dropped. The first one stays,
    // which is why p can be passed by value.
    ipc_router_packet_trim(p, 3);
    EXPECT_EQ(bytes(p), "012");
    EXPECT_EQ(buffers(p), 1u);
    ipc_router_packet_free(&p);
    ipc_router_packet_free(&one);
}

TEST(IpcRouterPacket, AWrappedBufferIsReleasedOnceAndABadIntegrityWordIsCounted) {
    static int released;
    // A static keeps its value when the test is repeated in one process, so it is set back here.
    released = 0;
    char outside[8] = "outside";
    ipc_router_packet *p = ipc_router_packet_wrap(outside, 7, [](void *arg) { ++*static_cast<int *>(arg); },
                                                  &released);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ipc_router_packet_push(&p, "hdr", 3), 0);   // no headroom of its own
    EXPECT_EQ(buffers(p), 2u);
    EXPECT_EQ(bytes(p), "hdroutside");
    // The count is shared by all packets of the process, so the test compares it with its value
    // before the damage.
    const uint32_t before = ipc_router_packet_corrupt_count();
    // After the push the wrapped buffer is the second in the chain. Its release function must
    // still run once although its integrity word no longer matches.
    p->next->magic = 0x12345678;
    ipc_router_packet_free(&p);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(ipc_router_packet_corrupt_count(), before + 1);
}

TEST(IpcRouterPacket, AQueueIsFirstInFirstOutAndTakesPacketsBackAtItsHead) {
    zv_test::run_in_kernel([] {
        ipc_router_packet_queue q;
        ipc_router_packet_queue_init(&q);
        ipc_router_packet *a = ipc_router_packet_from("a", 1), *b = ipc_router_packet_from("b", 1);
        ipc_router_packet_queue_put(&q, a);
        ipc_router_packet_queue_put(&q, b);
        EXPECT_EQ(ipc_router_packet_queue_count(&q), 2u);
        ipc_router_packet *first = ipc_router_packet_queue_get(&q);
        EXPECT_EQ(first, a);
        // Put at the tail instead, a would come out after b and the next get would fail.
        ipc_router_packet_queue_put_head(&q, first);
        EXPECT_EQ(ipc_router_packet_queue_get(&q), a);
        EXPECT_EQ(ipc_router_packet_queue_get(&q), b);
        EXPECT_EQ(ipc_router_packet_queue_get(&q), nullptr);
        // Both packets came back to the test through the gets, so they can be queued again; from
        // here the queue frees them.
        ipc_router_packet_queue_put(&q, a);
        ipc_router_packet_queue_put(&q, b);
        ipc_router_packet_queue_deinit(&q);   // frees what is left
    });
}

}  // namespace
