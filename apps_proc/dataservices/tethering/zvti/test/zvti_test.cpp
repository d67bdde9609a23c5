// The relay on the chip: the framing checks and endpoint rewrites against
// the modem's own codec, binding through the modem's port mapper on the
// host's DTR, relaying both ways over "DATA40_CNTL", and what bad host
// packets and a missing port mapper do.
#include "zvti_test_chip.h"

#include "memheap.h"
#include "modem_svc_codec.h"
#include "zvmi_data_v01.h"

namespace {

using namespace zvti_test;

// Differs from the function's own endpoint, 5 and 8, in both fields, so a missed rewrite shows up
// in either one.
constexpr zvti_ep kHostEp = {2, 7};

// The TLVs of a packet as the modem's codec splits them.
std::vector<modem_svc::Tlv> tlvs_of(const Bytes &p) {
    std::vector<modem_svc::Tlv> out;
    EXPECT_GE(p.size(), ZVTI_HDR_LEN);
    // The modem's codec does the splitting, so the relay's output is judged by an independent
    // parser rather than by its own code.
    EXPECT_TRUE(modem_svc::parse(p.data() + ZVTI_HDR_LEN, p.size() - ZVTI_HDR_LEN, &out));
    return out;
}
// Returns the first TLV of that type. A missing TLV gives an empty value, so comparing with a
// non-empty one also proves the TLV is there.
Bytes value_of(const Bytes &p, uint8_t type) {
    for (const modem_svc::Tlv &t : tlvs_of(p))
        if (t.type == type) return t.value;
    return {};
}

// A data-format set: QoS off, IP link layer, the host's endpoint when asked.
Bytes set_format(bool with_ep, uint16_t txn = 1) {
    // The endpoint goes last, so the same call without it yields a message that the rewrite has to
    // leave alone.
    Bytes t = cat({tlv(ZVMI_WDA_TLV_QOS, u32(0)), tlv(ZVMI_WDA_TLV_LL_PROT, u32(2))});
    if (with_ep) t = cat({t, tlv(ZVMI_WDA_TLV_EP, ep(kHostEp.ep_type, kHostEp.iface_id))});
    return packet(ZVTI_SVC_WDA, 3, ZVMI_CTL_REQUEST, txn, ZVMI_WDA_SET_DATA_FORMAT_REQ, t);
}
Bytes start_response(bool with_ep) {
    // Packet handle and mux id are there to show that a rewrite of the endpoint leaves
    // neighbouring TLVs intact.
    Bytes t = cat({tlv(0x02, Bytes{0, 0, 0, 0}), tlv(ZVMI_WDS_TLV_PKT_HANDLE, u32(0x10000001)),
                   tlv(ZVMI_WDS_TLV_MUX_ID, Bytes{1})});
    if (with_ep) t = cat({t, tlv(ZVMI_WDS_TLV_START_EP, ep(kUsbEp.ep_type, kUsbEp.iface_id))});
    // The message id constant is the request's; the control type alone makes this a response.
    return packet(ZVTI_SVC_WDS, 3, ZVMI_CTL_RESPONSE, 2, ZVMI_WDS_START_NET_REQ, t);
}
Bytes throughput_response(uint8_t entries) {
    Bytes list = {entries};
    // After the count octet each entry takes 16 octets: an 8-octet endpoint and two 32-bit rates.
    // The second entry, for instance, carries 2000 and 4000, so entries that were swapped or
    // shifted would be noticed.
    for (uint8_t i = 0; i < entries; ++i) list = cat({list, ep(5, 8), u32(1000u * (i + 1)), u32(2000u * (i + 1))});
    return packet(ZVTI_SVC_WDS, 3, ZVMI_CTL_RESPONSE, 4, ZVMI_WDS_GET_LAST_THROUGHPUT_REQ,
                  cat({tlv(0x02, Bytes{0, 0, 0, 0}), tlv(ZVMI_WDS_TLV_THROUGHPUT, list)}));
}

// ---- the framing and the rewrites ------------------------------------------------------

TEST(ZvtiFrame, ShortPacketsAndDisagreeingLengthsAreRefused) {
    const Bytes good = set_format(false);
    Bytes longer = good;
    // Octet 1 is the low half of the length field, so this packet claims one octet more than it
    // holds. The next case does the reverse, with one octet beyond what the length covers.
    longer[1] += 1;
    Bytes trailing = good;
    trailing.push_back(0);
    const struct {
        Bytes bytes;
        int32_t expected;
    } cases[] = {
        {Bytes(5, 1), -1}, {Bytes(good.begin(), good.begin() + 12), -1}, {longer, -2}, {trailing, -2}, {good, 0},
    };
    // The result tells the two kinds of fault apart: -1 for a packet too short to hold the header,
    // -2 for a length that disagrees with the size.
    for (const auto &c : cases) EXPECT_EQ(zvti_frame_check(c.bytes.data(), uint32_t(c.bytes.size())), c.expected);
}

TEST(ZvtiRewrite, ADataFormatSetWithTheHostsEndpointReachesTheModemWithTheFunctionsOwn) {
    // The modem and host endpoints start at zero, so the values checked at the end can only come
    // from this call.
    zvti_ep_info eps{kUsbEp, {0, 0}, {0, 0}};
    const Bytes in = set_format(true);
    Bytes out(ZVTI_MSG_MAX);
    uint32_t n = 0;
    ASSERT_EQ(zvti_rmnet_ep_info_translation_req(&eps, in.data(), uint32_t(in.size()), out.data(), ZVTI_MSG_MAX, &n),
              ZVTI_REWRITE_DONE);
    // The buffer was made at the largest message size; cutting it to n keeps the parser from
    // reading the unused rest.
    out.resize(n);
    EXPECT_EQ(zvti_frame_check(out.data(), n), 0);
    EXPECT_TRUE(std::equal(in.begin() + 3, in.begin() + 11, out.begin() + 3));   // flags .. message id
    EXPECT_EQ(value_of(out, ZVMI_WDA_TLV_EP), ep(5, 8));
    EXPECT_EQ(value_of(out, ZVMI_WDA_TLV_QOS), u32(0));
    EXPECT_EQ(value_of(out, ZVMI_WDA_TLV_LL_PROT), u32(2));
    // A data-format set also teaches the table: the host's endpoint is taken from the packet, and
    // the modem's from the function's own.
    EXPECT_EQ(eps.host.ep_type, 2u);
    EXPECT_EQ(eps.host.iface_id, 7u);
    EXPECT_EQ(eps.modem.iface_id, 8u);
}

TEST(ZvtiRewrite, MessagesWithoutTheEndpointAndOtherServicesPassUnchanged) {
    // All three endpoints are filled in, so an unchanged result can't be put down to an empty
    // table.
    zvti_ep_info eps{kUsbEp, kUsbEp, kHostEp};
    const Bytes cases[] = {
        set_format(false),
        packet(ZVTI_SVC_WDA, 3, ZVMI_CTL_REQUEST, 5, ZVMI_WDA_GET_DATA_FORMAT_REQ, {}),
        packet(ZVTI_SVC_WDS, 3, ZVMI_CTL_REQUEST, 6, ZVMI_WDS_BIND_MUX_PORT_REQ, tlv(ZVMI_WDS_TLV_BIND_MUX_ID, {1})),
        // A start request and another service's message carrying bytes that look like an endpoint.
        packet(ZVTI_SVC_WDS, 3, ZVMI_CTL_REQUEST, 7, ZVMI_WDS_START_NET_REQ, tlv(ZVMI_WDS_TLV_EP, ep(2, 7))),
        packet(0x02, 3, ZVMI_CTL_REQUEST, 8, 0x20, tlv(0x17, ep(2, 7))),
    };
    Bytes out(ZVTI_MSG_MAX);
    // Each message goes through both directions, so the response path is also shown to ignore
    // requests.
    for (const Bytes &in : cases) {
        uint32_t n = 0;
        EXPECT_EQ(zvti_rmnet_ep_info_translation_req(&eps, in.data(), uint32_t(in.size()), out.data(), ZVTI_MSG_MAX, &n),
                  ZVTI_REWRITE_UNCHANGED);
        EXPECT_EQ(zvti_rmnet_ep_info_translation_resp(&eps, in.data(), uint32_t(in.size()), out.data(), ZVTI_MSG_MAX,
                                                      &n),
                  ZVTI_REWRITE_UNCHANGED);
    }
}

TEST(ZvtiRewrite, TheNamedRequestsCarryTheModemsEndpoint) {
    const struct {
        uint8_t service;
        uint16_t msg;
        uint8_t ep_tlv;
    } cases[] = {
        {ZVTI_SVC_WDS, ZVMI_WDS_BIND_MUX_PORT_REQ, ZVMI_WDS_TLV_BIND_EP},
        {ZVTI_SVC_WDA, ZVMI_WDA_GET_DATA_FORMAT_REQ, ZVMI_WDA_TLV_GET_EP},
        {ZVTI_SVC_WDA, ZVMI_WDA_SET_ZVMAP_REQ, ZVMI_WDA_TLV_ZVMAP_EP},
        {ZVTI_SVC_WDA, ZVMI_WDA_GET_ZVMAP_REQ, ZVMI_WDA_TLV_GET_ZVMAP_EP},
    };
    for (const auto &c : cases) {
        // The modem's interface is 9 here while the function's own is 8, so the check proves that
        // the modem's entry is the one used. The table is made anew for each case, so one case
        // can't affect the next.
        zvti_ep_info eps{kUsbEp, {5, 9}, kHostEp};
        const Bytes in = packet(c.service, 1, ZVMI_CTL_REQUEST, 9, c.msg, tlv(c.ep_tlv, ep(2, 7)));
        Bytes out(ZVTI_MSG_MAX);
        uint32_t n = 0;
        ASSERT_EQ(zvti_rmnet_ep_info_translation_req(&eps, in.data(), uint32_t(in.size()), out.data(), ZVTI_MSG_MAX, &n),
                  ZVTI_REWRITE_DONE)
            << c.msg;
        out.resize(n);
        EXPECT_EQ(value_of(out, c.ep_tlv), ep(5, 9)) << c.msg;
        EXPECT_EQ(eps.host.iface_id, 7u);   // only a data-format set changes the host's
    }
}

TEST(ZvtiRewrite, StartAndThroughputResponsesCarryTheHostsEndpoint) {
    // The table is const: translating a response reads the endpoints and changes none of them.
    const zvti_ep_info eps{kUsbEp, kUsbEp, kHostEp};
    Bytes out(ZVTI_MSG_MAX);
    uint32_t n = 0;
    const Bytes start = start_response(true);
    ASSERT_EQ(zvti_rmnet_ep_info_translation_resp(&eps, start.data(), uint32_t(start.size()), out.data(), ZVTI_MSG_MAX,
                                                  &n),
              ZVTI_REWRITE_DONE);
    // The output buffer is reused for the next response, so the first n octets are copied out
    // before checking.
    Bytes got(out.begin(), out.begin() + n);
    EXPECT_EQ(value_of(got, ZVMI_WDS_TLV_START_EP), ep(2, 7));
    EXPECT_EQ(value_of(got, ZVMI_WDS_TLV_PKT_HANDLE), u32(0x10000001));
    EXPECT_EQ(value_of(got, ZVMI_WDS_TLV_MUX_ID), Bytes{1});
    // The same response without an endpoint TLV needs no rewrite, so it is reported as unchanged
    // rather than failed.
    const Bytes no_ep = start_response(false);
    EXPECT_EQ(zvti_rmnet_ep_info_translation_resp(&eps, no_ep.data(), uint32_t(no_ep.size()), out.data(),
                                                  ZVTI_MSG_MAX, &n),
              ZVTI_REWRITE_UNCHANGED);

    const Bytes tput = throughput_response(3);
    ASSERT_EQ(zvti_rmnet_ep_info_translation_resp(&eps, tput.data(), uint32_t(tput.size()), out.data(), ZVTI_MSG_MAX,
                                                  &n),
              ZVTI_REWRITE_DONE);
    got.assign(out.begin(), out.begin() + n);
    const Bytes list = value_of(got, ZVMI_WDS_TLV_THROUGHPUT);
    // One count octet and three 16-octet entries make 49. It has to be an assert, because the loop
    // below indexes into the list.
    ASSERT_EQ(list.size(), 1u + 3 * 16);
    for (uint32_t i = 0; i < 3; ++i) {
        // Entry i starts at 1 + 16 * i. For i = 2 the endpoint lies at 33 to 40 and the first
        // rate, 3000, at 41 to 44.
        EXPECT_EQ(Bytes(list.begin() + 1 + i * 16, list.begin() + 9 + i * 16), ep(2, 7)) << i;
        EXPECT_EQ(Bytes(list.begin() + 9 + i * 16, list.begin() + 13 + i * 16), u32(1000 * (i + 1))) << i;
    }
}

TEST(ZvtiRewrite, AMessageWhoseTlvsDoNotDecodeFails) {
    zvti_ep_info eps{kUsbEp, kUsbEp, kHostEp};
    // The endpoint TLV says 8 octets and holds 4; a TLV runs past the end.
    const Bytes cases[] = {
        packet(ZVTI_SVC_WDS, 1, ZVMI_CTL_REQUEST, 1, ZVMI_WDS_BIND_MUX_PORT_REQ, tlv(ZVMI_WDS_TLV_BIND_EP, u32(5))),
        packet(ZVTI_SVC_WDA, 1, ZVMI_CTL_REQUEST, 1, ZVMI_WDA_SET_DATA_FORMAT_REQ, Bytes{0x17, 0x08, 0x00, 5, 0}),
    };
    Bytes out(ZVTI_MSG_MAX);
    // Both are messages the rewrite does handle, so it must report a failure rather than pass them
    // on as unchanged.
    for (const Bytes &in : cases) {
        uint32_t n = 0;
        EXPECT_EQ(zvti_rmnet_ep_info_translation_req(&eps, in.data(), uint32_t(in.size()), out.data(), ZVTI_MSG_MAX, &n),
                  ZVTI_REWRITE_FAILED);
    }
}

// ---- the relay on the chip --------------------------------------------------------------

bool bound(Env &env) {
    // Looks at the binding from three sides: the port mapper lists exactly one port with the right
    // name and endpoint, the modem sees its channel connected, and the relay has set its own flag.
    const auto ports = env.data().control_ports();
    return ports.size() == 1 && ports[0].name == ZVTI_MODEM_CHANNEL && ports[0].ep_type == 5 &&
           ports[0].iface_id == 8 && env.modem.connected() && stats().modem_port_open;
}

TEST(ZvtiRelay, TheHostsDtrBindsTheModemChannelThroughThePortMapperAndDroppingItUnbinds) {
    run([](Env &env) {
        // Starting the relay alone must bind nothing; only the host's DTR does.
        EXPECT_EQ(env.data().ports_opened(), 0u);
        set_dtr(true);
        ASSERT_TRUE(wait_until([&] { return bound(env); }, 5000));
        EXPECT_EQ(env.data().ports_opened(), 1u);
        // The channel's ready line is up toward the modem.
        ASSERT_TRUE(wait_until([&] { return (env.modem.image_sigs() & kDtr) != 0; }, 2000));
        set_dtr(false);
        // The relay clears this flag as the last step of unbinding, after the mapper's port and
        // the stream id are gone, so the checks that follow need no wait of their own.
        ASSERT_TRUE(wait_until([&] { return stats().modem_port_open == 0; }, 5000));
        EXPECT_EQ(env.data().ports_closed(), 1u);
        EXPECT_TRUE(env.data().control_ports().empty());
        EXPECT_EQ(stats().modem_stream, SIO_NO_STREAM);
        // And again.
        set_dtr(true);
        ASSERT_TRUE(wait_until([&] { return bound(env); }, 5000));
        EXPECT_EQ(env.data().ports_opened(), 2u);
    });
}

TEST(ZvtiRelay, AHostPacketBeforeDtrBindsFirstAndIsThenRelayed) {
    run([](Env &env) {
        const Bytes dms = packet(0x02, 4, ZVMI_CTL_REQUEST, 1, 0x20, tlv(0x10, Bytes{1, 2, 3}));
        // DTR is deliberately not raised: from_host has to make the binding itself and then relay
        // this same packet instead of losing it.
        host_send(dms);
        ASSERT_TRUE(wait_until([&] { return env.modem.got().size() == 1; }, 5000));
        EXPECT_EQ(env.modem.got()[0], dms);
        EXPECT_TRUE(bound(env));
        EXPECT_EQ(stats().to_modem, 1u);
    });
}

TEST(ZvtiRelay, EndpointsAreRewrittenBothWaysAndOtherPacketsPassByteForByte) {
    run([](Env &env) {
        set_dtr(true);
        ASSERT_TRUE(wait_until([&] { return bound(env); }, 5000));
        // This set has to come first, because it is how the relay learns the host's endpoint that
        // the start response must carry later. The second one has no endpoint and its own
        // transaction number.
        host_send(set_format(true));
        host_send(set_format(false, 2));
        ASSERT_TRUE(wait_until([&] { return env.modem.got().size() == 2; }, 5000));
        EXPECT_EQ(value_of(env.modem.got()[0], ZVMI_WDA_TLV_EP), ep(5, 8));
        EXPECT_EQ(env.modem.got()[1], set_format(false, 2));
        // Back: the start response names the host's endpoint; an indication of
        // another service comes as it was sent.
        const Bytes ind = packet(0x02, 4, ZVMI_CTL_INDICATION, 9, 0x01, tlv(0x10, ep(5, 8)));
        // Sent in this order to check that a rewritten message and an untouched one reach the host
        // in the order the modem sent them.
        env.modem.send(start_response(true));
        env.modem.send(ind);
        ASSERT_TRUE(wait_until([] { return host_got().size() == 2; }, 5000));
        EXPECT_EQ(value_of(g_usb.received[0], ZVMI_WDS_TLV_START_EP), ep(2, 7));
        EXPECT_EQ(g_usb.received[1], ind);
        EXPECT_EQ(stats().to_host, 2u);
    });
}

TEST(ZvtiRelay, BadHostPacketsAreDroppedAndCountedAndTheNextIsRelayed) {
    run([](Env &env) {
        set_dtr(true);
        ASSERT_TRUE(wait_until([&] { return bound(env); }, 5000));
        Bytes wrong_length = set_format(false);
        // Octet 2 is the high half of the length field, so the packet now claims at least 16384
        // octets.
        wrong_length[2] = 0x40;
        const Bytes bad_tlvs =
            packet(ZVTI_SVC_WDS, 1, ZVMI_CTL_REQUEST, 1, ZVMI_WDS_BIND_MUX_PORT_REQ, tlv(ZVMI_WDS_TLV_BIND_EP, u32(5)));
        // Each bad packet fails at a different point: too short for the header, a wrong length, an
        // undecodable TLV, and nothing at all.
        host_send(Bytes(5, 0x01));
        host_send(wrong_length);
        host_send(bad_tlvs);
        host_send(Bytes{});
        const Bytes good = packet(0x02, 4, ZVMI_CTL_REQUEST, 2, 0x21, {});
        host_send(good);
        ASSERT_TRUE(wait_until([&] { return env.modem.got().size() == 1; }, 5000));
        EXPECT_EQ(env.modem.got()[0], good);
        const zvti_stats s = stats();
        // The short, wrong-length and empty packets count here. The one with the bad TLV passes
        // the frame check and counts as a rewrite failure instead.
        EXPECT_EQ(s.bad_frames, 3u);
        EXPECT_EQ(s.rewrite_failures, 1u);
        EXPECT_EQ(s.to_modem, 1u);
    });
}

// A DMS request of n octets in all, its bytes from the seed.
Bytes filler(uint32_t n, uint16_t txn, uint8_t client = 4) {
    // The 3 octets are the TLV's type and length, so the whole packet comes to n. An n below the
    // header plus 3 would wrap the size.
    Bytes value(n - ZVTI_HDR_LEN - 3);
    // The pattern depends on the transaction number, so packets of equal size still differ and a
    // swap or mix-up shows. With txn 1 it starts 31, 38, 45 and wraps at 256.
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(txn * 31 + i * 7);
    return packet(0x02, client, ZVMI_CTL_REQUEST, txn, 0x20, tlv(0x10, value));
}

TEST(ZvtiRelayFlow, WithTheModemNotReadingHostPacketsAreDroppedAndCountedPastTheHighLevel) {
    run([](Env &env) {
        set_dtr(true);
        ASSERT_TRUE(wait_until([&] { return bound(env); }, 5000));
        env.modem.ready(false);
        // Waits until the image sees the modem's ready bit go down, or the first packets would
        // still be taken and the count of nine would not hold.
        ASSERT_TRUE(wait_until([] { return (glink_sio_test::view(ZVTI_MODEM_PORT, true).remote_sigs & kRts) == 0; },
                               2000));
        // 24 packets of 500 octets: the queue toward the modem passes 4,096
        // with the ninth; the rest are dropped and counted.
        std::vector<Bytes> sent;
        for (uint16_t i = 0; i < 24; ++i) {
            sent.push_back(filler(500, i + 1));
            host_send(sent.back());
            // The high-level callback only posts a command. The pause lets it be handled before
            // the next packet, so the flag is already up when the tenth arrives.
            wait_ms(1);
        }
        // Each packet ends up in one of the two counters, so a sum of 24 means all of them have
        // been dealt with.
        ASSERT_TRUE(wait_until([] { return stats().to_modem + stats().ul_flow_dropped == 24; }, 5000));
        const zvti_stats held = stats();
        // Eight packets make 4,000 octets, still under the high level; the ninth makes 4,500 and
        // crosses it. That leaves 24 - 9 = 15 dropped.
        EXPECT_EQ(held.to_modem, 9u);
        EXPECT_EQ(held.ul_flow_dropped, 15u);
        EXPECT_EQ(held.ul_flow_ctl, 1u);
        EXPECT_TRUE(env.modem.got().empty());
        // The modem reads again: what waited arrives in order, the flag
        // clears below 1,024, and the next packet goes.
        env.modem.ready(true);
        // Waits for the flag as well as the packets: one sent while it was still set would be
        // dropped.
        ASSERT_TRUE(wait_until([&] { return env.modem.got().size() == 9 && stats().ul_flow_ctl == 0; }, 5000));
        host_send(filler(300, 100));
        ASSERT_TRUE(wait_until([&] { return env.modem.got().size() == 10; }, 5000));
        const std::vector<Bytes> got = env.modem.got();
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(got[i], sent[i]) << i;
        EXPECT_EQ(got[9], filler(300, 100));
        EXPECT_EQ(stats().bad_frames, 0u);
    });
}

TEST(ZvtiRelayFlow, WithTheHostNotReadingTheModemStreamStopsAboveTheHighLevelAndNothingIsLost) {
    run([](Env &env) {
        set_dtr(true);
        ASSERT_TRUE(wait_until([&] { return bound(env); }, 5000));
        g_usb.reading = false;
        std::vector<Bytes> sent;
        // Sizes run from 400 to 439, so each packet has its own length. Together they make 16,780
        // octets, far more than the host's queue takes.
        for (uint16_t i = 0; i < 40; ++i) {
            sent.push_back(filler(400 + i, i + 1, 9));
            // Octet 6 is the control type. It is changed in the stored copy, so the comparison at
            // the end expects an indication too.
            sent.back()[6] = ZVMI_CTL_INDICATION;
            env.modem.send(sent.back());
        }
        // The stream stops above 4,096: the image's ready-to-receive bit goes
        // down with less than the 40 packets across.
        ASSERT_TRUE(wait_until([] { return (stats().to_host > 0 && g_usb.tx != nullptr &&
                                            dsm_wm_byte_count(g_usb.tx) > ZVTI_HIGH_WM); }, 5000));
        ASSERT_TRUE(wait_until([&] { return (env.modem.image_sigs() & kRts) == 0; }, 2000));
        // Gives packets already in flight time to land before the counters are read.
        wait_ms(200);
        const uint32_t across = stats().to_host;
        EXPECT_LT(across, 40u);
        // What arrived after the hold-off waits in the spill queue, so the queue toward the host
        // keeps within its bound.
        EXPECT_LE(dsm_wm_byte_count(g_usb.tx), ZVTI_DNE_WM);
        // The host reads: below 1,024 the stream goes on; everything comes,
        // in order and whole.
        g_usb.reading = true;
        for (int t = 0; t < 5000 && host_got().size() < 40; ++t) wait_ms(1);
        ASSERT_EQ(g_usb.received.size(), 40u)
            << "across " << across << " to_host " << stats().to_host << " dl_dropped " << stats().dl_dropped
            << " refused " << env.zvmi.chip.glink.refused_packets() << " sigs " << std::hex << env.modem.image_sigs();
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(g_usb.received[i], sent[i]) << i;
        // Unlike the host's packets in the test before, nothing from the modem may be dropped: it
        // is held back instead.
        EXPECT_EQ(stats().dl_dropped, 0u);
        EXPECT_NE(env.modem.image_sigs() & kRts, 0u);
    });
}

TEST(ZvtiRelay, FiftyCyclesOfPortMapOpenAndCloseWithTrafficRunClean) {
    run([](Env &env) {
        for (int cycle = 0; cycle < 50; ++cycle) {
            // The stream is assigned again only when the previous cycle closed it.
            if (!g_usb.open) {
                ASSERT_EQ(rdm_assign_port_tmp(RDM_DATA_WWAN_SRVC, RDM_USB_NET_WWAN_DEV, nullptr), 1u) << cycle;
                ASSERT_TRUE(wait_until([] { return g_usb.open && rdm_is_busy() == 0; }, 5000)) << cycle;
            }
            set_dtr(true);
            // The modem's list grows over all cycles, so the wait compares with the count at this
            // point.
            const size_t before = env.modem.got().size();
            host_send(filler(200, uint16_t(cycle + 1)));
            ASSERT_TRUE(wait_until([&] { return env.modem.got().size() == before + 1; }, 5000)) << cycle;
            env.modem.send(filler(100, uint16_t(cycle + 1), 9));
            // Closed by the port map with traffic on its way.
            host_send(filler(150, uint16_t(cycle + 1000)));
            // The last two packets are not waited for, so the close can meet them at any stage.
            // Whether they arrive is not checked, only that the relay recovers.
            ASSERT_EQ(rdm_close_device(RDM_DATA_WWAN_SRVC, RDM_USB_NET_WWAN_DEV, nullptr), 1u) << cycle;
            // The relay's flag has to be clear as well, because a new binding is refused while it
            // is still set.
            ASSERT_TRUE(wait_until([] { return !g_usb.open && rdm_is_busy() == 0 && stats().modem_port_open == 0; },
                                   5000))
                << cycle;
            // Set directly, as the stream is closed by now, so that the next cycle starts with DTR
            // low.
            g_usb.dtr = false;
        }
        // Exactly one open and one close per cycle: neither the packet sent right after DTR nor
        // the late traffic may bind a second time.
        EXPECT_EQ(env.data().ports_opened(), 50u);
        EXPECT_EQ(env.data().ports_closed(), 50u);
    });
}

TEST(ZvtiRelayDeathTest, TenFailedPortMapperClientOpensAreFatal) {
    // This style runs the child as a fresh process instead of continuing from a fork, which
    // matters because the test starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run(
                     [](Env &) {
                         // Posted by hand to start the client open while the mapper's service is
                         // withdrawn. The long wait leaves room for the repeated tries before the
                         // process dies.
                         zvti_internal::post(zvti_internal::kCmdDpmUp);
                         wait_ms(30000);
                     },
                     false, [](zvmi_test::Env &z) { z.services.data().dpm().withdraw(); }),
                 "zvti_dpm.cpp");
}

TEST(ZvtiRelayDeathTest, NoCommandRecordForACallbackIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([](Env &) {
                     // The heap exhausted, the host's DTR change finds no record to post.
                     std::vector<void *> held;
                     // Takes blocks of 1 MiB until none is left, then halves the size down to 8
                     // octets, so that even the small gaps are used up. Nothing is freed, or the
                     // post could succeed.
                     for (size_t size = 1u << 20; size >= 8; size /= 2)
                         while (void *p = sys_malloc(size)) held.push_back(p);
                     set_dtr(true);
                     // Keeps the body alive while the failure takes effect; returning early would
                     // end the test without the expected death.
                     wait_ms(1000);
                 }),
                 "zvti.cpp");
}

}  // namespace
