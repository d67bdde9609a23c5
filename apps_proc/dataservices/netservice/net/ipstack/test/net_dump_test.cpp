// Socket payload logging into the packet log: the records this test's log
// takes, joined again into the synthetic packet.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ipstack_testing.h"
#include "log.h"
#include "net_dump.h"
#include "rmnet_bam.h"
#include "socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::mutex g_mu;
std::vector<Bytes> g_records;

}  // namespace

extern "C" uint8_t log_status(uint16_t code) { return code == DPL_LOG_CODE ? 1 : 0; }
extern "C" void *log_alloc(uint16_t code, uint32_t length) {
    if (log_status(code) == 0 || length < LOG_HDR_SIZE) return nullptr;
    auto *r = new uint8_t[length]();
    r[0] = uint8_t(length);
    r[1] = uint8_t(length >> 8);
    return r;
}
extern "C" void log_commit(void *record) {
    auto *r = static_cast<uint8_t *>(record);
    std::lock_guard<std::mutex> g(g_mu);
    g_records.emplace_back(r, r + (r[0] | r[1] << 8));
    delete[] r;
}
extern "C" void log_free(void *record) { delete[] static_cast<uint8_t *>(record); }

namespace {

struct Logged {
    uint32_t id = 0;
    uint16_t seq = 0;
    Bytes packet;
};
// The packet of the records logged since the last call.
Logged take() {
    std::lock_guard<std::mutex> g(g_mu);
    Logged out;
    for (const Bytes &r : g_records) {
        out.id = uint32_t(r[12]) << 24 | uint32_t(r[13]) << 16 | uint32_t(r[14]) << 8 | r[15];
        out.seq = uint16_t(r[16] | r[17] << 8);
        out.packet.insert(out.packet.end(), r.begin() + DPL_HDR_LEN, r.end());
    }
    g_records.clear();
    return out;
}
uint32_t be16(const Bytes &b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(const Bytes &b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

TEST(NetDump, UdpPayloadIsLoggedBehindIpv4AndUdpHeadersUpTo4940Bytes) {
    ipstack_test::run([] {
        net_dump_reset();
        (void)take();
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        ASSERT_GT(fd, 0);
        so_sockaddr_in a{};
        a.family = SO_AF_INET;
        a.port = __builtin_bswap16(5000);
        ASSERT_EQ(zvapi_bind(fd, &a, sizeof a), 0);
        const Bytes data(4941, 0x3C);
        EXPECT_EQ(dump_buf_to_dpl(fd, data.data(), 4941, 1), -1);
        EXPECT_TRUE(take().packet.empty());
        EXPECT_EQ(dump_buf_to_dpl(fd, nullptr, 10, 1), -1);
        EXPECT_EQ(dump_buf_to_dpl(0x4000 | 19, data.data(), 10, 1), -1);
        ASSERT_EQ(dump_buf_to_dpl(fd, data.data(), 4940, 1), 0);
        const Logged l = take();
        EXPECT_EQ(l.id, NET_DUMP_LOG_ID);
        EXPECT_EQ(l.seq, 0);
        ASSERT_EQ(l.packet.size(), 4940u + 28);
        EXPECT_EQ(l.packet[0], 0x45);
        EXPECT_EQ(be16(l.packet, 2), 4940u + 28);
        EXPECT_EQ(l.packet[8], 64);
        EXPECT_EQ(l.packet[9], 17);
        EXPECT_EQ(be16(l.packet, 20), 5000u);          // sent: from the socket's port
        EXPECT_EQ(be16(l.packet, 24), 4940u + 8);
        EXPECT_EQ(Bytes(l.packet.begin() + 28, l.packet.end()), Bytes(4940, 0x3C));
        ASSERT_EQ(dump_buf_to_dpl(fd, data.data(), 1, 0), 0);
        const Logged r = take();
        EXPECT_EQ(r.seq, 1);
        EXPECT_EQ(be16(r.packet, 22), 5000u);          // received: to the socket's port
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
    });
}

TEST(NetDump, TcpPayloadCarriesWindow8192AndASequenceThatGrowsByTheLength) {
    ipstack_test::run([] {
        net_dump_reset();
        (void)take();
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        ASSERT_GT(fd, 0);
        const Bytes data(4940, 0x7E);
        ASSERT_EQ(dump_buf_to_dpl(fd, data.data(), 4940, 1), 0);
        Logged l = take();
        ASSERT_EQ(l.packet.size(), 4940u + 40);
        EXPECT_EQ(l.packet[9], 6);
        EXPECT_EQ(be16(l.packet, 2), 4940u + 40);
        EXPECT_EQ(be32(l.packet, 24), 1u);             // sequence
        EXPECT_EQ(l.packet[32], 0x50);                  // five words
        EXPECT_EQ(be16(l.packet, 34), 8192u);           // window
        ASSERT_EQ(dump_buf_to_dpl(fd, data.data(), 100, 1), 0);
        l = take();
        EXPECT_EQ(be32(l.packet, 24), 4941u);
        ASSERT_EQ(dump_buf_to_dpl(fd, data.data(), 100, 0), 0);
        l = take();
        EXPECT_EQ(be32(l.packet, 24), 1u);             // the other direction's own count
        EXPECT_EQ(zvapi_socketclose(fd), 0);
    });
}

}  // namespace
