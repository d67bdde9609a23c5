// The ECM link of "ecm5" as the USB network function drives it: frames the
// host sends come in through the registered receive callback and go back
// to the function at once; frames the stack sends go whole to the
// function's transmit and come back through the transmit-done callback.
// The function here is the default of programs without the USB stack; the
// whole-chip test drives the real one from a host in a namespace.
#include <gtest/gtest.h>

#include "dhcps.h"
#include "hsu_al_ecm_testing.h"
#include "ip4_test_util.h"

namespace {

using namespace ip4_test;
using ipstack_test::buffers_out;
using ipstack_test::run;
using ipstack_test::settle;

const uint32_t kOurs = ip4(192, 168, 225, 1), kTheirs = ip4(192, 168, 225, 20);

struct Wire {
    std::vector<Bytes> frames;
    static void take(const uint8_t *frame, uint32_t length, void *ctx) {
        static_cast<Wire *>(ctx)->frames.emplace_back(frame, frame + length);
    }
    Wire() { hsu_al_ecm_testing_on_transmit(take, this); }
    ~Wire() {
        hsu_al_ecm_testing_on_transmit(nullptr, nullptr);
        hsu_al_ecm_testing_set_open(1);
    }
    // The frames of that Ethernet type sent since the last call, unwrapped.
    std::vector<Bytes> take_of(uint16_t want) {
        std::vector<Bytes> out;
        for (const Bytes &f : frames) {
            Mac d, s;
            uint16_t type = 0;
            Bytes payload;
            if (parse_ether(f, &d, &s, &type, &payload) && type == want && s == kMe) out.push_back(payload);
        }
        frames.clear();
        return out;
    }
};

Bytes arp_request() {
    Arp a;
    a.op = 1;
    a.sha = kHost;
    a.spa = kTheirs;
    a.tpa = kOurs;
    return ether(kAll, kHost, kEtherArp, arp(a));
}

Bytes echo_request(uint16_t seq, size_t size) {
    return ether(kMe, kHost, kEtherIp4,
                 ipv4(header(kIcmp, kTheirs, kOurs, seq), icmp4(8, 0, 0x4242'0000u | seq, Bytes(size, uint8_t(seq)))));
}

netif_mib mib() {
    return locked([] { return if_find("ecm5")->mib; });
}

TEST(EcmNetif, TheHostsArpAndEchoesAreAnsweredThroughTheUsbFunction) {
    run([] {
        Wire wire;
        ASSERT_EQ(hsu_al_ecm_testing_deliver(arp_request().data(), uint32_t(arp_request().size())), 0);
        settle();
        const std::vector<Bytes> arps = wire.take_of(kEtherArp);
        ASSERT_EQ(arps.size(), 1u);
        Arp reply;
        ASSERT_TRUE(parse_arp(arps[0], &reply));
        EXPECT_EQ(reply.op, 2);
        EXPECT_EQ(reply.spa, kOurs);
        EXPECT_EQ(reply.sha, kMe);
        EXPECT_EQ(reply.tpa, kTheirs);
        EXPECT_EQ(reply.tha, kHost);
        // Small and large echoes: each answered in one frame.
        for (const size_t size : {size_t(8), size_t(1200)}) {
            const Bytes req = echo_request(uint16_t(size), size);
            ASSERT_EQ(hsu_al_ecm_testing_deliver(req.data(), uint32_t(req.size())), 0);
            settle();
            const std::vector<Bytes> ip = wire.take_of(kEtherIp4);
            ASSERT_EQ(ip.size(), 1u) << size;
            Icmp icmp;
            ASSERT_TRUE(parse_icmp(ip[0], &icmp));
            EXPECT_EQ(icmp.type, 0);
            EXPECT_EQ(icmp.ip.dst, kTheirs);
            EXPECT_EQ(icmp.body, Bytes(size, uint8_t(size)));
        }
        EXPECT_EQ(hsu_al_ecm_testing_lent(), 0u);
        EXPECT_EQ(buffers_out(), 0u);
        EXPECT_GE(mib().ifOutUcastPkts, 3u);
    });
}

TEST(EcmNetif, FramesForAFunctionThatIsNotOpenAreDroppedAndCounted) {
    run([] {
        Wire wire;
        const uint32_t before = mib().ifOutDiscards;
        hsu_al_ecm_testing_set_open(0);
        // The host's ARP still arrives; the answer has nowhere to go.
        ASSERT_EQ(hsu_al_ecm_testing_deliver(arp_request().data(), uint32_t(arp_request().size())), 0);
        settle();
        EXPECT_TRUE(wire.frames.empty());
        EXPECT_EQ(mib().ifOutDiscards, before + 1);
        // A packet in a chain of buffers leaves as one frame once it is open.
        hsu_al_ecm_testing_set_open(1);
        const Bytes dgram = udp4_datagram(kOurs, kTheirs, Udp{1000, 2000}, Bytes(900, 0x5A));
        ASSERT_EQ(hsu_al_ecm_testing_deliver(arp_request().data(), uint32_t(arp_request().size())), 0);
        settle();
        wire.frames.clear();
        EXPECT_EQ(send_raw(dgram, if_find("ecm5")), 0);
        const std::vector<Bytes> ip = wire.take_of(kEtherIp4);
        ASSERT_EQ(ip.size(), 1u);
        // the stack numbers the datagram (identification and checksum)
        ASSERT_EQ(ip[0].size(), dgram.size());
        EXPECT_EQ(Bytes(ip[0].begin() + 12, ip[0].end()), Bytes(dgram.begin() + 12, dgram.end()));
        // Frames from the host without an IP packet behind their header.
        for (const Bytes &bad : {Bytes{}, Bytes(14, 0xFF), Bytes(9, 1)})
            ASSERT_EQ(hsu_al_ecm_testing_deliver(bad.data(), uint32_t(bad.size())), 0);
        settle();
        EXPECT_EQ(hsu_al_ecm_testing_lent(), 0u);
        EXPECT_EQ(buffers_out(), 0u);
    });
}

TEST(EcmNetif, ANewLinkAddressIsTheInterfacesAndTheHostsIsOneLess) {
    run([] {
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
        EXPECT_EQ(ecm_set_mac(mac), 0);
        const Mac now = locked([] {
            Mac m;
            memcpy(m.data(), if_find("ecm5")->ha, 6);
            return m;
        });
        EXPECT_EQ(now, (Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x56}));
        Mac peer;
        ecm_peer_mac(peer.data());
        EXPECT_EQ(peer, (Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
        EXPECT_EQ(ecm_set_mac(nullptr), -1);
    });
}

}  // namespace
