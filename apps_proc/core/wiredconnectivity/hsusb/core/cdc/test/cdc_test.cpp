// The CDC function drivers on the chip's controller with the simulated host:
// encapsulated responses read in pieces, the bulk data path's limits and
// chains, class requests of ACM and ECM, and the shared notification
// endpoint of eight network functions. A test application stands in the
// adaptation layers' place (the init hooks below).
#include "cdc_fd.h"
#include "cdc_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efs_pending_testing.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "usb_stack_testing.h"

namespace {


using sim_usb_host::Status;

// Drives the CDC function drivers through a simulated USB host and checks both what travels on the
// bus and what reaches the application. An App records the callbacks of one instance; the hooks
// register these recorders and append an App to g_apps for each instance in order of creation. run
// clears that list, builds one configuration and gives the test body a running stack, where device
// calls go through s.locked and host actions through s.host(). Instances are therefore looked up
// in g_apps inside the body.
struct App {
    cdc_ctx *ctx = nullptr;
    int enabled = 0;
    std::vector<cdc_line_coding> codings;
    std::vector<uint16_t> line_states;
    std::vector<std::pair<int, uint32_t>> responses;   // encap_response_complete
    std::vector<std::vector<int>> read_chains;          // statuses per read_multi_complete
    std::vector<int> short_packets;
    // Counts the two line-coding callbacks only; a control line state is recorded in line_states
    // instead.
    int requests_seen = 0;
};

// The drivers hold pointers to these elements, so the vector must not reallocate while a stack
// runs; run reserves the room first.
std::vector<App> g_apps;
cdc_init_info g_info;   // what the hooks give every new instance
uint8_t g_selection;    // a composition chosen before the first instance (0: none)

App &app_of(void *a) { return *static_cast<App *>(a); }

// Counts instead of setting a flag, so a test can tell one enable from two.
void enabled(void *a) { ++app_of(a).enabled; }
int set_line_coding(const cdc_line_coding *c, void *a) {
    app_of(a).codings.push_back(*c);
    ++app_of(a).requests_seen;
    return 0;
}
int get_line_coding(cdc_line_coding *c, void *a) {
    *c = cdc_line_coding{115200, 0, 0, 8};
    ++app_of(a).requests_seen;
    return 0;
}
int set_control_line_state(uint16_t v, void *a) {
    app_of(a).line_states.push_back(v);
    return 0;
}
void encap_done(int status, uint32_t sent, void *a) { app_of(a).responses.push_back({status, sent}); }
void read_done(int, void *, uint32_t, int short_packet, void *a) { app_of(a).short_packets.push_back(short_packet); }
void read_multi_done(const int *st, void *const *, const uint32_t *, uint32_t n, void *a) {
    app_of(a).read_chains.emplace_back(st, st + n);
}
// Does nothing, but has to be there as the completion callback for writes; the tests look at the
// data on the host side instead.
void write_multi_done(const int *, void *const *, const uint32_t *, uint32_t, void *) {}
int get_statistics(uint32_t, uint32_t *v, void *) {
    *v = 1234;
    return 0;
}
int set_packet_filter(uint16_t, void *) { return 0; }

// Stands in for each adaptation layer's init function. It copies the current test's g_info into
// the new instance, installs the recorders and hands back the App that the callbacks will receive
// as their last argument.
int hook(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *cb, void **app) {
    // Done at the first instance only, while g_apps is still empty, so the composition is stored
    // and chosen before any function has taken its settings. A g_selection of 0 leaves the
    // composition alone.
    if (g_apps.empty() && g_selection != 0) {
        efs_pending_reset();
        hsu_conf_sel_nv_init();
        hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, g_selection);
        hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
        hsu_conf_sel_choose_composition();
    }
    g_apps.emplace_back();
    g_apps.back().ctx = ctx;
    *info = g_info;
    cb->enabled = enabled;
    cb->encap_response_complete = encap_done;
    cb->read_complete = read_done;
    cb->read_multi_complete = read_multi_done;
    // Only the multi form is set: create stops with a fatal error if write_complete is present
    // too. A single cdc_write therefore also reports here, with arrays of one entry.
    cb->write_multi_complete = write_multi_done;
    cb->acm.set_line_coding = set_line_coding;
    cb->acm.get_line_coding = get_line_coding;
    cb->acm.set_control_line_state = set_control_line_state;
    cb->ecm.get_statistics = get_statistics;
    cb->ecm.set_packet_filter = set_packet_filter;
    cb->ecm.set_control_line_state = set_control_line_state;
    *app = &g_apps.back();
    return 0;
}

}  // namespace

extern "C" {
int hsu_al_ser_acm_init(cdc_ctx *c, cdc_init_info *i, cdc_app_callbacks *cb, void **a) { return hook(c, i, cb, a); }
int hsu_al_ser_obex_init(cdc_ctx *c, cdc_init_info *i, cdc_app_callbacks *cb, void **a) { return hook(c, i, cb, a); }
int hsu_al_ecm_cdc_init_cb(cdc_ctx *c, cdc_init_info *i, cdc_app_callbacks *cb, void **a) { return hook(c, i, cb, a); }
}

namespace {

// One configuration of `count` functions of a type.
void run(uint8_t type, uint8_t count, const cdc_init_info &info, const std::function<void(usb_test::Stack &)> &body) {
    g_apps.clear();
    // Room for 16 instances. Without it, a later emplace_back could move the elements and leave
    // the earlier instances with dangling App pointers.
    g_apps.reserve(16);
    // Set before the stack starts, because the hooks read it while the functions are being
    // created.
    g_info = info;
    // Static, so the table outlives this call whatever the core keeps of it.
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{type, count, nullptr};
    usb_test::run(p, body);
}

// Address of the first endpoint with this transfer type (2 bulk, 3 interrupt) and direction, where
// bit 7 of the address means IN. Returns 0 if there is none, which cannot be mistaken for a data
// endpoint.
uint8_t first_of(const sim_usb_host::Enumeration &e, uint8_t type, bool in) {
    for (const auto &[addr, ep] : e.endpoints)
        if (ep.type == type && ((addr & 0x80) != 0) == in) return addr;
    return 0;
}

// 0x21 is a class request from host to device for an interface; 0xA1 below is the same in the
// other direction.
sim_usb_host::Setup class_out(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return sim_usb_host::Setup{0x21, request, value, index, length};
}
sim_usb_host::Setup class_in(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return sim_usb_host::Setup{0xA1, request, value, index, length};
}

// max_segment is the limit that the data test probes from both sides.
cdc_init_info acm_info() {
    cdc_init_info i{};
    i.if_num = 0xFF;
    i.max_segment = 16384;
    i.acm_capabilities = 0x0F;
    return i;
}

TEST(CdcEncapsulated, AResponseReadInPiecesCompletesOnceAndASecondOneWaits) {
    run(DEVICE_TYPE_ACM, 1, acm_info(), [](usb_test::Stack &s) {
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const uint8_t intr = first_of(e, 3, true);
        ASSERT_NE(intr, 0);
        App &app = g_apps.at(0);
        // Four bytes of sequence number, then the 1000 bytes the host will read.
        std::vector<uint8_t> resp(4 + 1000);
        const uint32_t seq = 7;
        std::memcpy(resp.data(), &seq, 4);
        for (size_t i = 4; i < resp.size(); ++i) resp[i] = uint8_t(i);
        // A length of 0 is refused before any state changes, so the real response that follows is
        // still accepted.
        EXPECT_EQ(s.locked([&] { return cdc_send_encap_response(app.ctx, resp.data(), 0); }), -22);
        ASSERT_EQ(s.locked([&] { return cdc_send_encap_response(app.ctx, resp.data(), 1000); }), 0);
        const auto n1 = s.host().interrupt_in(intr, 64);
        ASSERT_EQ(n1.status, Status::Ok);
        // wIndex: the interface of the bulk IN pipe (the data interface, 1).
        EXPECT_EQ(n1.data, (std::vector<uint8_t>{0xA1, 0x01, 0, 0, 1, 0, 4, 0, 7, 0, 0, 0}));
        // A second response while the first waits: -16, the host told again.
        std::vector<uint8_t> other(4 + 10, 0xEE);
        EXPECT_EQ(s.locked([&] { return cdc_send_encap_response(app.ctx, other.data(), 10); }), -16);
        // The first notification was already collected, so the busy call could queue another: 8
        // header bytes plus 4 of sequence number. The refused response does not replace the one
        // waiting.
        EXPECT_EQ(s.host().interrupt_in(intr, 64).data.size(), 12u);
        std::vector<uint8_t> got;
        // 1000 bytes in fetches of 256 give 256, 256, 256 and 232. The completion count must stay
        // 0 for the first three and become 1 with the fourth.
        for (int i = 0; i < 4; ++i) {
            const auto r = s.host().control(class_in(0x01, 0, 0, 256));
            ASSERT_EQ(r.status, Status::Ok) << i;
            got.insert(got.end(), r.data.begin(), r.data.end());
            EXPECT_EQ(app.responses.size(), i < 3 ? 0u : 1u) << i;
        }
        // The host gets the bytes after the sequence number, which itself travels only in the
        // notification.
        EXPECT_EQ(got, std::vector<uint8_t>(resp.begin() + 4, resp.end()));
        ASSERT_EQ(app.responses.size(), 1u);
        // One report for the whole response, with the total of 1000 and not the size of the last
        // piece.
        EXPECT_EQ(app.responses[0], (std::pair<int, uint32_t>{CDC_TRANSFER_OK, 1000}));
        // Nothing pending: a zero-length reply.
        const auto z = s.host().control(class_in(0x01, 0, 0, 256));
        EXPECT_EQ(z.status, Status::Ok);
        EXPECT_TRUE(z.data.empty());
    });
}

TEST(CdcData, WritesAreBoundByTheMaxSegmentAndAReadChainCompletesInOneCall) {
    run(DEVICE_TYPE_ACM, 1, acm_info(), [](usb_test::Stack &s) {
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        App &app = g_apps.at(0);
        // One byte more than the limit, so the same buffer serves the refused and the accepted
        // write.
        static uint8_t big[16385];
        EXPECT_EQ(s.locked([&] { return cdc_write(app.ctx, big, 16385); }), -22);
        ASSERT_EQ(s.locked([&] { return cdc_write(app.ctx, big, 16384); }), 0);
        const auto in = s.host().bulk_in(first_of(e, 2, true), 16384);
        EXPECT_EQ(in.status, Status::Ok);
        EXPECT_EQ(in.data.size(), 16384u);
        // Eight reads in one chain.
        static uint8_t bufs[8][512];
        void *ptrs[8];
        uint32_t sizes[8];
        for (int i = 0; i < 8; ++i) ptrs[i] = bufs[i], sizes[i] = 512;
        // Eight reads of 512 bytes wait for 4096 bytes from the host; the last argument is a
        // time-out of 8 ms.
        ASSERT_EQ(s.locked([&] { return cdc_read_multiple(app.ctx, ptrs, sizes, 8, 8); }), 0);
        std::vector<uint8_t> out(8 * 512, 0x5A);
        EXPECT_EQ(s.host().bulk_out(first_of(e, 2, false), out).status, Status::Ok);
        // 20 ms of bus time is longer than the 8 ms time-out, so a chain split by the time-out
        // would show up as a second entry in read_chains.
        s.host().idle_us(20000);
        ASSERT_EQ(app.read_chains.size(), 1u);
        EXPECT_EQ(app.read_chains[0], std::vector<int>(8, CDC_TRANSFER_OK));
        // A full 512 read is not short; a 100-byte one is.
        ASSERT_EQ(s.locked([&] { return cdc_read(app.ctx, bufs[0], 512); }), 0);
        EXPECT_EQ(s.host().bulk_out(first_of(e, 2, false), std::vector<uint8_t>(512, 1)).status, Status::Ok);
        ASSERT_EQ(s.locked([&] { return cdc_read(app.ctx, bufs[0], 100); }), 0);
        EXPECT_EQ(s.host().bulk_out(first_of(e, 2, false), std::vector<uint8_t>(100, 1)).status, Status::Ok);
        s.host().idle_us(2000);
        // 100 of 100 bytes still counts as short, because 100 is not a multiple of the 512-byte
        // packet.
        EXPECT_EQ(app.short_packets, (std::vector<int>{0, 1}));
    });
}

TEST(CdcAcm, LineCodingNeedsItsSevenBytesAndAnUnknownRequestStallsWithoutReachingTheApplication) {
    run(DEVICE_TYPE_ACM, 1, acm_info(), [](usb_test::Stack &s) {
        ASSERT_TRUE(s.plug_and_enumerate().ok);
        App &app = g_apps.at(0);
        // The rate is the first four bytes, low byte first: 0x0001C200 is 115200.
        const uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 2, 1, 7};   // 115,200, 2 stop bits, odd, 7 bits
        // Six bytes are one too few: the request stalls and set_line_coding is not called.
        EXPECT_EQ(s.host().control(class_out(0x20, 0, 0, 6), std::span<const uint8_t>(coding, 6)).status, Status::Stall);
        EXPECT_TRUE(app.codings.empty());
        EXPECT_EQ(s.host().control(class_out(0x20, 0, 0, 7), coding).status, Status::Ok);
        ASSERT_EQ(app.codings.size(), 1u);
        EXPECT_EQ(app.codings[0].rate, 115200u);
        EXPECT_EQ(app.codings[0].stop_bits, 2);
        EXPECT_EQ(app.codings[0].parity, 1);
        EXPECT_EQ(app.codings[0].data_bits, 7);
        // The unknown request must stall in the driver, so the application's counter may not move.
        const int before = app.requests_seen;
        EXPECT_EQ(s.host().control(class_out(0x7F, 0, 0, 0)).status, Status::Stall);
        EXPECT_EQ(app.requests_seen, before);
        const auto r = s.host().control(class_in(0x21, 0, 0, 7));
        EXPECT_EQ(r.status, Status::Ok);
        // The answer comes from get_line_coding's fixed values (115200, 0, 0, 8) and not from the
        // coding set earlier.
        EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}));
        EXPECT_EQ(s.host().control(class_out(0x22, 3, 0, 0)).status, Status::Ok);
        // Value 3 has both control line bits set, DTR and RTS, and reaches the application
        // unchanged.
        EXPECT_EQ(app.line_states, std::vector<uint16_t>{3});
    });
}

cdc_init_info ecm_info() {
    cdc_init_info i{};
    i.if_num = 0xFF;
    i.flags = CDC_INIT_STD_ECM;
    i.max_segment = 16384;
    // Twelve hex digits, which the host later reads back as a string descriptor.
    i.mac_text = "020000000001";
    i.eth_statistics = 0x3;   // selectors 1 and 2
    return i;
}

TEST(CdcEcm, StatisticsOutsideTheBitmapStallAndTheDataInterfaceEnablesAtAlternateOne) {
    run(DEVICE_TYPE_ECM, 1, ecm_info(), [](usb_test::Stack &s) {
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        App &app = g_apps.at(0);
        EXPECT_EQ(app.enabled, 0);   // the data interface is at its empty setting
        // The bitmap 0x3 allows selectors 1 and 2, so 0 and 3 on either side of that range must
        // stall, while 2 is answered.
        EXPECT_EQ(s.host().control(class_in(0x44, 0, 0, 4)).status, Status::Stall);
        EXPECT_EQ(s.host().control(class_in(0x44, 3, 0, 4)).status, Status::Stall);
        const auto r = s.host().control(class_in(0x44, 2, 0, 4));
        EXPECT_EQ(r.status, Status::Ok);
        // get_statistics returns 1234, which is 0x04D2, sent low byte first.
        EXPECT_EQ(r.data, (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));
        EXPECT_EQ(s.host().control(sim_usb_host::Setup{0x01, 11, 1, 1, 0}).status, Status::Ok);   // SET_INTERFACE(1, 1)
        // Choosing alternate setting 1 brings the bulk endpoints in, and only then is the
        // application enabled, exactly once.
        EXPECT_EQ(app.enabled, 1);
        EXPECT_EQ(s.host().control(class_out(0x43, 0x0E, 0, 0)).status, Status::Ok);
        // The MAC address string, by the index the Ethernet descriptor names.
        const std::vector<uint8_t> &c = e.config;
        // Finds the Ethernet functional descriptor by its first three bytes: length 13,
        // class-specific interface type 0x24 and subtype 0x0F. The byte after them is the index of
        // the MAC address string.
        const uint8_t eth[3] = {13, 0x24, 0x0F};
        const auto at = std::search(c.begin(), c.end(), eth, eth + 3);
        ASSERT_NE(at, c.end());
        const auto mac = s.host().control(usb_test::get_descriptor(3, at[3], 255, 0x0409));
        ASSERT_EQ(mac.status, Status::Ok);
        // A string descriptor has 2 header bytes and 2 bytes per UTF-16 character, so 12 digits
        // make 26.
        EXPECT_EQ(mac.data.size(), 2u + 2 * 12);
        ASSERT_EQ(s.locked([] { return ecm_notify_network_connection(g_apps[0].ctx, 1); }), 0);
        // NETWORK_CONNECTION has no data stage: wValue 1 for connected, wIndex 1 and wLength 0, so
        // 8 bytes in all.
        EXPECT_EQ(s.host().interrupt_in(first_of(e, 3, true), 16).data,
                  (std::vector<uint8_t>{0xA1, 0x00, 1, 0, 1, 0, 0, 0}));
        // tshark decodes it as CDC: the functional descriptors, the MAC
        // address string, the packet filter and statistic requests, and
        // nothing malformed.
        s.close_capture();
        const std::string cap = s.capture_path();
        EXPECT_EQ(usb_test::tshark(cap, "_ws.malformed", {"frame.number"}).size(), 0u);
        const auto subtypes = usb_test::tshark(cap, "usb.bDescriptorType == 2", {"usbcom.descriptor.subtype"}, "a");
        ASSERT_FALSE(subtypes.empty());
        // Header, Ethernet and union descriptors, expected in this order.
        EXPECT_NE(subtypes.back().find("0x00 0x0f 0x06"), std::string::npos) << subtypes.back();
        const auto requests = usb_test::tshark(cap, "usbcom.control.request_code", {"usbcom.control.request_code"});
        EXPECT_NE(std::find(requests.begin(), requests.end(), "0x43"), requests.end());
        EXPECT_NE(std::find(requests.begin(), requests.end(), "0x44"), requests.end());
        const auto strings = usb_test::tshark(cap, "usb.bString", {"usb.bString"});
        EXPECT_NE(std::find(strings.begin(), strings.end(), "020000000001"), strings.end());
        EXPECT_FALSE(requests.empty());
    });
}

// In the composition of eight network functions (selection 40) they share
// the first one's interrupt endpoint. (This controller has 8 IN endpoints:
// four of the functions show it.)
TEST(CdcEcm, SharedNotificationsTravelOnTheFirstNetworkFunctionsInterruptEndpoint) {
    cdc_init_info info = ecm_info();
    info.flags = 0x081F;
    // Read by the hook when the first instance is created, so it must be set before run.
    g_selection = 40;
    run(DEVICE_TYPE_ECM, 4, info, [](usb_test::Stack &s) {
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        ASSERT_NE(hsu_conf_sel_current(), nullptr);
        EXPECT_EQ(hsu_conf_sel_current()->selection, 40);
        EXPECT_EQ(hsu_conf_sel_use_shared_notification(), 1);
        size_t interrupts = 0;
        // Four functions but a single interrupt endpoint: the others have none of their own.
        for (const auto &[addr, ep] : e.endpoints) interrupts += ep.type == 3;
        EXPECT_EQ(interrupts, 1u);
        ASSERT_EQ(g_apps.size(), 4u);
        // The fourth instance sends, yet the host receives it on the endpoint of the first.
        ASSERT_EQ(s.locked([] { return ecm_notify_network_connection(g_apps[3].ctx, 1); }), 0);
        const auto n = s.host().interrupt_in(first_of(e, 3, true), 16);
        ASSERT_EQ(n.status, Status::Ok);
        // NETWORK_CONNECTION, connected, wIndex the fourth function's interface (3).
        EXPECT_EQ(n.data, (std::vector<uint8_t>{0xA1, 0x00, 1, 0, 3, 0, 0, 0}));
    });
    // Put back so that later tests start without a chosen composition. A failed ASSERT leaves only
    // the lambda, so this line still runs.
    g_selection = 0;
}

}  // namespace
