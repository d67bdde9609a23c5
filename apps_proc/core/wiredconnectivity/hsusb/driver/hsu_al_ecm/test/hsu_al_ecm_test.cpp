// The USB network adaptation layer on the chip's controller with the real
// CDC ECM function driver and the simulated host: the standard-ECM frame
// path with a test IP link (and the host's Ethernet capture and socket),
// the vendor-specific form with a loopback multiplexer, the control path's
// encapsulated messages, the ioctls, and open/close cycles with frames in
// flight.
#include "hsu_al_ecm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bam_dmux.h"
#include "cdc_init.h"
#include "dsm.h"
#include "efs_pending_testing.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_bus_mode.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "sim_usb_net.h"
#include "usb_stack_testing.h"
#include "zvrt_mem.h"

namespace {

using sim_usb_host::Status;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kImageEnd = 0x81900000u;
constexpr uint8_t kStdEcmSelection = 15;   // DIAG, NET1 as standard ECM
constexpr uint8_t kRmnetSelection = 69;    // DIAG, TRACE, MODEM, NET1 (vendor-specific)
constexpr uint32_t kReadSize = 16384;

// The platform's bus-mode notification, as the layer's listener gets it.
void bus_mode(uint32_t mode) {
    for (const auto &l : hsu_os_test::fakes().bus_listeners) l.cb(mode, l.data);
}

}  // namespace

// ---- a loopback multiplexer with the results of its interface ------------------------

struct bam_dmux_ch {
    int unused;
};
struct bam_dmux_bufdesc {
    uint32_t id;
};

namespace {

struct Mux {
    bool open = false;
    void *priv = nullptr;
    bam_dmux_event_cb event = nullptr;
    bam_dmux_tx_done_cb done = nullptr;
    bam_dmux_rx_cb rx = nullptr;
    std::vector<Bytes> written;           // the headroom and the frame
    std::vector<int> results;             // results of the next writes (0 after)
    std::vector<void *> held;             // uplink buffers not given back yet
    bool hold = false;
    std::map<uint32_t, int> freed;        // downlink descriptors given back, and how often
    bam_dmux_bufdesc descs[64];
};
Mux g_mux;
bam_dmux_ch g_channel;

}  // namespace

extern "C" {

int bam_dmux_open(uint32_t channel, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *out) {
    if (channel >= BAM_DMUX_CHANNELS || event_cb == nullptr || tx_done_cb == nullptr || rx_cb == nullptr ||
        out == nullptr)
        return BAM_DMUX_EINVAL;
    if (g_mux.open) return BAM_DMUX_EALREADY;
    g_mux.open = true;
    g_mux.priv = priv;
    g_mux.event = event_cb;
    g_mux.done = tx_done_cb;
    g_mux.rx = rx_cb;
    *out = &g_channel;
    return 0;
}

int bam_dmux_close(bam_dmux_handle h) {
    if (h != &g_channel || !g_mux.open) return BAM_DMUX_EINVAL;
    g_mux.open = false;
    return 0;
}

int bam_dmux_write(bam_dmux_handle h, void *, void *data, uint32_t length) {
    if (h != &g_channel || data == nullptr || length == 0) return BAM_DMUX_EINVAL;
    uint32_t sig = 0;
    std::memcpy(&sig, data, 4);
    if (sig != BAM_DMUX_RESV_SIG) return BAM_DMUX_ENOHEADROOM;
    if (!g_mux.results.empty()) {
        const int r = g_mux.results.front();
        g_mux.results.erase(g_mux.results.begin());
        if (r != 0) return r;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    g_mux.written.emplace_back(p, p + BAM_DMUX_HEADROOM + length);
    if (g_mux.hold) g_mux.held.push_back(data);
    else g_mux.done(h, g_mux.priv, nullptr, data, BAM_DMUX_HEADROOM + length, 0);
    return 0;
}

int bam_dmux_rx_done(bam_dmux_handle h, bam_dmux_bufdesc *desc) {
    if (h != &g_channel || desc == nullptr) return BAM_DMUX_EINVAL;
    ++g_mux.freed[desc->id];
    return 0;
}

}  // extern "C"

namespace {

// ---- the test IP link -------------------------------------------------------------------

struct IpLink {
    hsu_al_ecm_return_buffer_fn give_back = nullptr;
    hsu_al_ecm_transmit_fn transmit = nullptr;
    std::vector<Bytes> received;
    std::map<uintptr_t, int> freed;       // transmit handles given back, and how often
};
IpLink g_ip;

void ip_rx(void *frame, uint32_t length) {
    const auto *p = static_cast<const uint8_t *>(frame);
    g_ip.received.emplace_back(p, p + length);
    g_ip.give_back(frame);
}
void ip_tx_free(void *handle) { ++g_ip.freed[reinterpret_cast<uintptr_t>(handle)]; }

// ---- frames --------------------------------------------------------------------------------

// An Ethernet frame with an IPv4/UDP packet of `total` bytes in all.
Bytes frame(uint32_t total, uint8_t fill) {
    Bytes f(total, fill);
    const uint8_t dst[6] = {0x0C, 0xB2, 0xF7, 0x00, 0x00, 0x01}, src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(&f[0], dst, 6);
    std::memcpy(&f[6], src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    const uint32_t ip_len = total - 14;
    uint8_t *ip = &f[14];
    const uint8_t hdr[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 1, 0x40, 0, 64, 17, 0, 0,
                             10, 0, 2, 15, 10, 0, 2, 2};
    std::memcpy(ip, hdr, 20);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    const uint32_t udp_len = ip_len - 20;
    const uint8_t udp[8] = {0x30, 0x39, 0x30, 0x3A, uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0};
    std::memcpy(ip + 20, udp, 8);
    return f;
}

// Downlink buffers in the chip's memory: slot n of the test buffers.
constexpr uint32_t kSlot = 16448;
uint8_t *dl_buffer(uint32_t n, const Bytes &bytes) {
    auto *p = static_cast<uint8_t *>(sim_phys_to_virt(usb_test::kTestBuffers + n * kSlot));
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}
void *handle_of(uint32_t n) { return reinterpret_cast<void *>(uintptr_t{n + 1}); }

// ---- the stack ----------------------------------------------------------------------------

struct Eps {
    uint8_t bulk_in = 0, bulk_out = 0, intr_in = 0;
};
Eps endpoints_of(const sim_usb_host::Enumeration &e) {
    Eps eps;
    for (const auto &[addr, ep] : e.endpoints) {
        if (ep.type == 3) eps.intr_in = addr;
        else if (ep.type == 2 && (addr & 0x80)) eps.bulk_in = addr;
        else if (ep.type == 2) eps.bulk_out = addr;
    }
    return eps;
}

void choose(uint8_t selection) {
    efs_pending_reset();
    hsu_conf_sel_nv_init();
    hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, selection);
    hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
    hsu_conf_sel_choose_composition();
}

std::vector<Bytes> g_ctrl_rx;
void ctrl_rx(dsm_item **chain) {
    Bytes b;
    for (dsm_item *it = *chain; it != nullptr; it = it->pkt_ptr) b.insert(b.end(), it->data_ptr, it->data_ptr + it->used);
    g_ctrl_rx.push_back(b);
    DSM_FREE_PACKET(chain);
}

struct Port {
    dsm_watermark tx_queue{};
    q_head tx_head{};
    sio_stream_id stream = 5;
};
Port g_port;

sio_open_record control_record(uint16_t port = 0x318) {
    sio_open_record r{};
    r.stream_id = g_port.stream;
    r.stream_mode = HSU_AL_ECM_STREAM_MODE;
    r.tx_queue = &g_port.tx_queue;
    r.rx_cb = ctrl_rx;
    r.rx_bitrate = r.tx_bitrate = SIO_RATE_FROM_PORT;
    r.port_id = port;
    return r;
}

int32_t control_open(uint16_t port = 0x318) {
    sio_open_record r = control_record(port);
    return hsu_al_ecm_control_open(&r);
}
void control_close() { hsu_al_ecm_control_close(g_port.stream, 0x318, nullptr); }

void control_send(const Bytes &bytes) {
    dsm_item *chain = hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, uint32_t(bytes.size()));
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(hsu_al_dsm_utils_fill_chain(bytes.data(), uint32_t(bytes.size()), chain), 1);
    hsu_al_ecm_control_transmit(g_port.stream, 0x318, chain);
}

void ioctl(sio_ioctl_cmd cmd, void *driver) {
    sio_ioctl_param p{};
    p.driver = driver;
    hsu_al_ecm_ioctl(g_port.stream, 0x318, cmd, &p);
}

hsu_al_ecm_stats stats() {
    hsu_al_ecm_stats st{};
    hsu_al_ecm_get_stats(&st);
    return st;
}

struct Net {
    usb_test::Stack &s;
    sim_usb_host::Enumeration e;
    Eps eps;
    sim_usb_host::Host &host() { return s.host(); }
};

// The network function of a selection on the stack with its control port
// open and, for standard ECM, the test IP link; enumerated and configured
// unless `enumerate` is false. The body is the host.
// The composition is chosen on the chip as the stack starts, before the
// network function's instance is created.
uint8_t g_selection;
int ecm_init(core_ctx *core) {
    choose(g_selection);
    return cdc_init_ecm(core);
}

// The network functions' interfaces, in order: each its endpoints.
std::vector<Eps> interfaces_of(const sim_usb_host::Enumeration &e) {
    std::vector<Eps> out;
    const std::vector<uint8_t> &c = e.config;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == 4) out.emplace_back();
        if (c[at + 1] != 5 || out.empty()) continue;
        const uint8_t addr = c[at + 2], type = c[at + 3] & 3;
        if (type == 3) out.back().intr_in = addr;
        else if (type == 2 && (addr & 0x80)) out.back().bulk_in = addr;
        else if (type == 2) out.back().bulk_out = addr;
    }
    return out;
}

void run(uint8_t selection, const std::function<void(Net &)> &body, bool enumerate = true,
         uint8_t functions = 1) {
    g_ip = IpLink{};
    g_mux.~Mux();
    new (&g_mux) Mux();
    g_ctrl_rx.clear();
    g_selection = selection;
    static const core_class_inits kClassDrivers = {cdc_init_acm, ecm_init, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(1);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_ECM, functions, nullptr};
    usb_test::run(p, [&](usb_test::Stack &s) {
        s.locked([&] {
            kernel_boot_test::memory_map_up(kImageEnd);
            dsm_init();
            hsu_al_dsm_utils_init();
            hsu_log_create(HSU_LOG_DATA);
            hsu_os_test::log_lines(HSU_LOG_DATA);
            dsm_queue_init(&g_port.tx_queue, 1u << 20, &g_port.tx_head);
            return 0;
        });
        if (hsu_conf_sel_is_std_ecm_comp()) {
            ASSERT_EQ(hsu_al_ecm_usb_iVovar_cb_reg(ip_rx, &g_ip.give_back, &g_ip.transmit, ip_tx_free), 1);
        }
        ASSERT_EQ(control_open(), HSU_AL_ECM_OPEN_OK);
        Net n{s, {}, {}};
        if (enumerate) {
            n.e = s.plug_and_enumerate();
            ASSERT_TRUE(n.e.ok);
            n.eps = functions == 1 ? endpoints_of(n.e) : interfaces_of(n.e)[0];
            // Standard ECM moves frames at the data interface's alternate 1.
            if (hsu_conf_sel_is_std_ecm_comp()) {
                ASSERT_EQ(s.host().control(sim_usb_host::Setup{0x01, 11, 1, 1, 0}).status, Status::Ok);
            }
        }
        body(n);
        // The client closes its ports.
        if (hsu_al_ecm_state() == 3) control_close();
        if (hsu_al_ecm_state() == 2) hsu_al_ecm_close_data(g_port.stream, 0x318, nullptr);
        if (hsu_al_ecm_state() == 2) control_close();   // half open: the data side never opened
    });
}

sim_usb_host::Setup get_response(uint16_t length = 256) { return sim_usb_host::Setup{0xA1, 0x01, 0, 0, length}; }
// The standard-ECM notification names the data interface (1).
Bytes response_available(uint32_t seq, uint8_t iface = 1) {
    return Bytes{0xA1, 0x01, 0, 0, iface, 0, 4, 0, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
}

std::string temp_dir() {
    char dir[] = "/tmp/usb_net_XXXXXX";
    const char *d = mkdtemp(dir);
    return d != nullptr ? d : "/tmp";
}

// ---- standard ECM -----------------------------------------------------------------------

TEST(HsuAlEcmStdEcm, FramesCrossBothWaysThroughTheHostsCaptureAndSocket) {
    run(kStdEcmSelection, [](Net &n) {
        const std::string dir = temp_dir();
        // As the run command has it: the socket and capture first, the
        // function's pipes once it is on the bus.
        sim_usb_host::NetLink link(n.host());
        ASSERT_TRUE(link.capture_to(dir + "/usb-net.pcap"));
        ASSERT_TRUE(link.socket_at(dir + "/usb-net.sock"));
        const int early = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(early, 0);
        sockaddr_un sock{};
        sock.sun_family = AF_UNIX;
        std::strcpy(sock.sun_path, (dir + "/usb-net.sock").c_str());
        const Bytes lost = frame(100, 0x99);
        ASSERT_EQ(sendto(early, lost.data(), lost.size(), 0, reinterpret_cast<sockaddr *>(&sock), sizeof sock),
                  ssize_t(lost.size()));
        const auto none = link.pump(1, 1000);
        EXPECT_EQ(none.dropped, 1u);
        EXPECT_EQ(none.to_device, 0u);
        close(early);
        link.attach(n.eps.bulk_in, n.eps.bulk_out);
        // Uplink: whole-packet and short frames reach the IP link unchanged.
        const std::vector<Bytes> up = {frame(60, 0x11), frame(1514, 0x22), frame(2048, 0x33)};
        for (const Bytes &f : up) ASSERT_EQ(link.send(f), Status::Ok);
        n.host().idle_us(20000);
        EXPECT_EQ(g_ip.received, up);
        // Downlink from the IP stack's buffers, each given back once sent.
        const std::vector<Bytes> down = {frame(1514, 0x44), frame(98, 0x55)};
        for (uint32_t i = 0; i < down.size(); ++i)
            g_ip.transmit(dl_buffer(i, down[i]), handle_of(i), uint32_t(down[i].size()));
        for (const Bytes &f : down) {
            const auto t = link.receive(200000);
            ASSERT_EQ(t.status, Status::Ok);
            EXPECT_EQ(t.data, f);
        }
        n.host().idle_us(60000);
        EXPECT_EQ(g_ip.freed, (std::map<uintptr_t, int>{{1, 1}, {2, 1}}));
        // Through the socket: a datagram becomes an uplink frame, a downlink
        // frame a datagram to its sender.
        const int peer = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(peer, 0);
        sockaddr_un me{}, to{};
        me.sun_family = to.sun_family = AF_UNIX;
        const std::string mine = dir + "/peer.sock", theirs = dir + "/usb-net.sock";
        std::strcpy(me.sun_path, mine.c_str());
        std::strcpy(to.sun_path, theirs.c_str());
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
        const Bytes via = frame(342, 0x66);
        ASSERT_EQ(sendto(peer, via.data(), via.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(via.size()));
        const Bytes back = frame(590, 0x77);
        EXPECT_EQ(link.pump(0, 1000).to_device, 1u);
        n.host().idle_us(20000);
        ASSERT_EQ(g_ip.received.size(), 4u);
        EXPECT_EQ(g_ip.received.back(), via);
        g_ip.transmit(dl_buffer(3, back), handle_of(3), uint32_t(back.size()));
        EXPECT_EQ(link.pump(1, 200000).to_socket, 1u);
        Bytes got(2048);
        const ssize_t r = recv(peer, got.data(), got.size(), MSG_DONTWAIT);
        ASSERT_EQ(r, ssize_t(back.size()));
        got.resize(size_t(r));
        EXPECT_EQ(got, back);
        close(peer);
        unlink(mine.c_str());
        link.close();
        // tshark reads the capture as Ethernet carrying IPv4, nothing malformed.
        const std::string cap = dir + "/usb-net.pcap";
        EXPECT_EQ(usb_test::tshark(cap, "_ws.malformed", {"frame.number"}).size(), 0u);
        EXPECT_EQ(usb_test::tshark(cap, "eth && ip && udp", {"frame.number"}).size(), 7u);
        EXPECT_EQ(usb_test::tshark(cap, "", {"eth.type"}), std::vector<std::string>(7, "0x0800"));
        unlink(cap.c_str());
        rmdir(dir.c_str());
    });
}

TEST(HsuAlEcmStdEcm, ADownlinkFrameAboveSixteenKilobytesIsDroppedAndReturned) {
    run(kStdEcmSelection, [](Net &n) {
        const Bytes big = frame(16385, 0x5A), most = frame(16384, 0xA5);
        g_ip.transmit(dl_buffer(0, big), handle_of(0), uint32_t(big.size()));
        EXPECT_EQ(g_ip.freed[1], 1);
        EXPECT_EQ(stats().dropped, 1u);
        g_ip.transmit(dl_buffer(1, most), handle_of(1), uint32_t(most.size()));
        // Whole packets end with a zero-length one: the host asks for more.
        const auto t = n.host().bulk_in(n.eps.bulk_in, 16384 + 512, 200000);
        ASSERT_EQ(t.status, Status::Ok);
        EXPECT_EQ(t.data, most);
        n.host().idle_us(60000);
        EXPECT_EQ(g_ip.freed, (std::map<uintptr_t, int>{{1, 1}, {2, 1}}));
    });
}

// The IP stack registers its link whatever the composition (as in a run):
// only an open standard-ECM instance sends its frames; otherwise each is
// given back to the stack at once and counted, never to the multiplexer
// and never to a closed instance's pipes.
TEST(HsuAlEcmStdEcm, TheStacksFramesLeaveOnlyAnOpenStandardEcmInstance) {
    run(kRmnetSelection, [](Net &n) {
        ASSERT_EQ(hsu_al_ecm_usb_iVovar_cb_reg(ip_rx, &g_ip.give_back, &g_ip.transmit, ip_tx_free), 1);
        n.s.locked([] {
            g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
            return 0;
        });
        EXPECT_EQ(hsu_al_ecm_is_instance0_open(), 1);
        EXPECT_EQ(hsu_al_ecm_ip_link_up(), 0);
        const uint32_t before = stats().dropped;
        const Bytes f = frame(100, 7);
        g_ip.transmit(dl_buffer(0, f), handle_of(0), uint32_t(f.size()));
        n.host().idle_us(20000);
        EXPECT_EQ(g_ip.freed, (std::map<uintptr_t, int>{{1, 1}}));
        EXPECT_TRUE(g_mux.freed.empty());
        EXPECT_EQ(stats().dropped, before + 1);
    });
    run(kStdEcmSelection, [](Net &n) {
        EXPECT_EQ(hsu_al_ecm_ip_link_up(), 1);
        hsu_al_ecm_close_data(g_port.stream, 0x318, nullptr);
        EXPECT_EQ(hsu_al_ecm_ip_link_up(), 0);
        const uint32_t before = stats().dropped;
        const Bytes f = frame(100, 8);
        g_ip.transmit(dl_buffer(0, f), handle_of(0), uint32_t(f.size()));
        EXPECT_EQ(g_ip.freed, (std::map<uintptr_t, int>{{1, 1}}));
        EXPECT_EQ(stats().dropped, before + 1);
        EXPECT_EQ(n.host().bulk_in(n.eps.bulk_in, 2048, 20000).status, Status::Timeout);
    });
}

TEST(HsuAlEcmStdEcm, WithFiveInFlightTheNextIsDroppedAndTheTimerForcesCompletion) {
    run(kStdEcmSelection, [](Net &n) {
        for (uint32_t i = 0; i < 6; ++i) {
            const Bytes f = frame(200 + i, uint8_t(i));
            g_ip.transmit(dl_buffer(i, f), handle_of(i), uint32_t(f.size()));
        }
        // The sixth found no free record: back at once, counted.
        EXPECT_EQ(g_ip.freed, (std::map<uintptr_t, int>{{6, 1}}));
        EXPECT_EQ(stats().dropped, 1u);
        EXPECT_EQ(stats().tx_pending_max, 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            const auto t = n.host().bulk_in(n.eps.bulk_in, 2048, 200000);
            ASSERT_EQ(t.status, Status::Ok) << i;
            EXPECT_EQ(t.data.size(), 200u + i);
        }
        // The 50 ms timer has run the completions: every buffer back once.
        n.host().idle_us(60000);
        EXPECT_EQ(g_ip.freed, (std::map<uintptr_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_DATA, "DL No free rb, dropping packet"));
    });
}

TEST(HsuAlEcmStdEcm, AZeroLengthTransferIsCountedAndAFullReadIsDeliveredWhole) {
    run(kStdEcmSelection, [](Net &n) {
        ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, Bytes{}).status, Status::Ok);
        n.host().idle_us(20000);
        EXPECT_EQ(stats().rx_zlp, 1u);
        EXPECT_TRUE(g_ip.received.empty());
        // A frame filling the whole read (the setting's 16,384 bytes) comes
        // through whole, and reception goes on after it.
        const Bytes full = frame(kReadSize, 0x3C), next = frame(100, 0x3D);
        ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, full, true).status, Status::Ok);
        ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, next).status, Status::Ok);
        n.host().idle_us(20000);
        ASSERT_EQ(g_ip.received.size(), 2u);
        EXPECT_EQ(g_ip.received[0], full);
        EXPECT_EQ(g_ip.received[1], next);
        // Ten more frames: the ring of eight is read again once all are back.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(64, uint8_t(i))).status, Status::Ok);
        n.host().idle_us(20000);
        EXPECT_EQ(g_ip.received.size(), 12u);
    });
}

// ---- the control path -----------------------------------------------------------------

TEST(HsuAlEcmControl, AMessageWhileAResponseIsPendingFollowsWithItsOwnSequenceNumber) {
    run(kStdEcmSelection, [](Net &n) {
        const Bytes first = {'o', 'n', 'e'}, second = {'t', 'w', 'o', '!'};
        control_send(first);
        EXPECT_EQ(n.host().interrupt_in(n.eps.intr_in, 16).data, response_available(0));
        control_send(second);
        // Queued, and RESPONSE_AVAILABLE sent again for the pending one.
        EXPECT_EQ(n.host().interrupt_in(n.eps.intr_in, 16).data, response_available(0));
        EXPECT_EQ(stats().resend_available, 1u);
        EXPECT_EQ(n.host().control(get_response()).data, first);
        EXPECT_EQ(n.host().interrupt_in(n.eps.intr_in, 16).data, response_available(1));
        EXPECT_EQ(n.host().control(get_response()).data, second);
        // A command from the host reaches the client's receive callback.
        const Bytes cmd = {1, 2, 3, 4, 5};
        ASSERT_EQ(n.host().control(sim_usb_host::Setup{0x21, 0x00, 0, 0, 5}, cmd).status, Status::Ok);
        n.host().idle_us(1000);
        ASSERT_EQ(g_ctrl_rx.size(), 1u);
        EXPECT_EQ(g_ctrl_rx[0], cmd);
    });
}

TEST(HsuAlEcmControl, AMessageAboveEightKilobytesIsDroppedAndCounted) {
    run(kStdEcmSelection, [](Net &n) {
        control_send(Bytes(8193, 0xEE));
        EXPECT_EQ(stats().dropped, 1u);
        EXPECT_EQ(n.host().interrupt_in(n.eps.intr_in, 16, 30000).status, Status::Timeout);
        const Bytes most(8192, 0xDD);
        control_send(most);
        EXPECT_EQ(n.host().interrupt_in(n.eps.intr_in, 16).data, response_available(1));
        Bytes got;
        while (got.size() < most.size()) {
            const auto r = n.host().control(get_response(1024));
            ASSERT_EQ(r.status, Status::Ok);
            ASSERT_FALSE(r.data.empty());
            got.insert(got.end(), r.data.begin(), r.data.end());
        }
        EXPECT_EQ(got, most);
    });
}

TEST(HsuAlEcmControl, SuspendingDuringAResponseDropsItAndTheQueuedOnes) {
    run(kStdEcmSelection, [](Net &n) {
        control_send(Bytes{'a'});
        control_send(Bytes{'b'});
        control_send(Bytes{'c'});
        n.host().suspend();
        n.host().idle_us(5000);
        n.s.locked([] {
            bus_mode(HSU_BUS_MODE_SUSPENDED);
            return 0;
        });
        EXPECT_GE(stats().resp_dropped_suspend, 1u);
        EXPECT_EQ(hsu_al_ecm_response_in_flight(), 0);
        EXPECT_EQ(dsm_is_wm_empty(&g_port.tx_queue), 1);
        n.host().resume();
        n.host().idle_us(5000);
        // Nothing waits for the host any more.
        const auto r = n.host().control(get_response());
        EXPECT_EQ(r.status, Status::Ok);
        EXPECT_TRUE(r.data.empty());
    });
}

TEST(HsuAlEcmControl, MacAndKindIoctlsAnswerByTheInstancesForm) {
    struct Case {
        uint8_t selection;
        uint8_t is_std;
        bool mac;
    };
    for (const Case c : {Case{kStdEcmSelection, 1, true}, Case{kRmnetSelection, 0, false}}) {
        run(c.selection, [&](Net &) {
            char mac[HSU_AL_ECM_MAC_TEXT];
            std::memset(mac, '#', sizeof mac);
            ioctl(HSU_AL_ECM_IOCTL_GET_MAC, mac);
            uint8_t is_std = 0xFF;
            ioctl(HSU_AL_ECM_IOCTL_IS_STD_ECM, &is_std);
            EXPECT_EQ(is_std, c.is_std);
            if (c.mac) {
                // 12 hexadecimal digits and the terminating zero: the maker's
                // prefix, five digits of the serial register's low 20 bits, 0.
                EXPECT_EQ(mac[12], '\0');
                char expect[16];
                std::snprintf(expect, sizeof expect, "0CB2F7%05X0", in_dword(0xA6134) & 0xFFFFFu);
                EXPECT_STREQ(mac, expect);
            } else {
                EXPECT_EQ(std::string(mac, sizeof mac), std::string(sizeof mac, '#'));
            }
        }, false);
    }
}

TEST(HsuAlEcmControl, AnOpenRecordThatCannotBeUsedIsRefused) {
    run(kStdEcmSelection, [](Net &) {
        control_close();
        struct Case {
            const char *what;
            std::function<void(sio_open_record &)> spoil;
        };
        const Case cases[] = {
            {"stream mode 3", [](sio_open_record &r) { r.stream_mode = 3; }},
            {"no transmit queue", [](sio_open_record &r) { r.tx_queue = nullptr; }},
            {"no receive path", [](sio_open_record &r) { r.rx_cb = nullptr; }},
            {"a bit rate", [](sio_open_record &r) { r.rx_bitrate = 9600; }},
            {"flow control", [](sio_open_record &r) { r.tx_flow = 1; }},
            {"options", [](sio_open_record &r) { r.tail_char_used = 1; }},
        };
        for (const Case &c : cases) {
            sio_open_record r = control_record();
            c.spoil(r);
            EXPECT_EQ(hsu_al_ecm_control_open(&r), HSU_AL_ECM_OPEN_BAD_RECORD) << c.what;
        }
        EXPECT_EQ(control_open(), HSU_AL_ECM_OPEN_OK);
        EXPECT_EQ(hsu_al_ecm_state(), 3);
    }, false);
}

// ---- the vendor-specific form with the multiplexer -----------------------------------

TEST(HsuAlEcmRmnet, UplinkFramesReachTheMultiplexerBehindTheSignedHeadroom) {
    run(kRmnetSelection, [](Net &n) {
        ASSERT_TRUE(g_mux.open);
        n.s.locked([] {
            g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
            return 0;
        });
        const std::vector<Bytes> up = {frame(80, 1), frame(1514, 2), frame(kReadSize, 3)};
        for (const Bytes &f : up) ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, f, f.size() % 512 == 0).status, Status::Ok);
        n.host().idle_us(20000);
        ASSERT_EQ(g_mux.written.size(), up.size());
        for (size_t i = 0; i < up.size(); ++i) {
            uint32_t sig = 0;
            std::memcpy(&sig, g_mux.written[i].data(), 4);
            EXPECT_EQ(sig, BAM_DMUX_RESV_SIG);
            EXPECT_EQ(Bytes(g_mux.written[i].begin() + BAM_DMUX_HEADROOM, g_mux.written[i].end()), up[i]);
        }
    });
}

TEST(HsuAlEcmRmnet, FlowControlStopsReadsUntilTheFlowIsOnAgain) {
    for (const char *resume : {"ioctl 8", "event 2"}) {
        run(kRmnetSelection, [&](Net &n) {
            n.s.locked([] {
                g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
                return 0;
            });
            g_mux.results = {BAM_DMUX_EFLOW};
            const uint32_t dropped = stats().dropped;
            ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(100, 1)).status, Status::Ok);
            n.host().idle_us(20000);
            EXPECT_TRUE(g_mux.written.empty());
            EXPECT_EQ(stats().dropped, dropped + 1);
            // No reads: the host's next frame waits (NAKed) until the flow
            // is on again. The other seven reads of the chain still take
            // frames; the ring is not read again once they are done.
            for (int i = 0; i < 7; ++i) ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(90, 2)).status, Status::Ok);
            n.host().idle_us(20000);
            EXPECT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(70, 3), false, 30000).status, Status::Timeout);
            if (std::string(resume) == "ioctl 8") {
                sio_ioctl_param p{};
                hsu_al_ecm_ioctl(g_port.stream, 0x318, SIO_IOCTL_INBOUND_FLOW_ENABLE, &p);
            } else {
                n.s.locked([] {
                    g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_TX_RESUME, nullptr);
                    return 0;
                });
            }
            ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(70, 4)).status, Status::Ok) << resume;
            n.host().idle_us(20000);
            ASSERT_FALSE(g_mux.written.empty()) << resume;
            EXPECT_EQ(g_mux.written.back(), [] {
                Bytes b(BAM_DMUX_HEADROOM + 70);
                const uint32_t sig = BAM_DMUX_RESV_SIG;
                std::memcpy(b.data(), &sig, 4);
                const Bytes f = frame(70, 4);
                std::memcpy(b.data() + BAM_DMUX_HEADROOM, f.data(), f.size());
                return b;
            }()) << resume;
        });
    }
}

// A suspend cancels the function's read chain: every buffer of it is free
// again, so the resume sets the reads up anew and the host's frames still
// reach the multiplexer, whole and in order.
TEST(HsuAlEcmRmnet, AfterASuspendAndResumeUplinkFramesStillReachTheMultiplexer) {
    run(kRmnetSelection, [](Net &n) {
        n.s.locked([] {
            g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
            return 0;
        });
        ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(80, 1)).status, Status::Ok);
        n.host().idle_us(20000);
        for (int round = 0; round < 2; ++round) {
            n.host().suspend();
            n.host().idle_us(5000);
            n.host().resume();
            n.host().idle_us(5000);
            n.s.locked([] {
                bus_mode(HSU_BUS_MODE_SUSPENDED);
                bus_mode(HSU_BUS_MODE_RESUMED);
                return 0;
            });
        }
        const std::vector<Bytes> up = {frame(100, 2), frame(1514, 3), frame(60, 4)};
        for (const Bytes &f : up) ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, f, f.size() % 512 == 0).status, Status::Ok);
        n.host().idle_us(20000);
        ASSERT_EQ(g_mux.written.size(), up.size() + 1);
        for (size_t i = 0; i < up.size(); ++i)
            EXPECT_EQ(Bytes(g_mux.written[i + 1].begin() + BAM_DMUX_HEADROOM, g_mux.written[i + 1].end()), up[i]) << i;
    });
}

TEST(HsuAlEcmRmnet, ThroughSuspendResumeAndDisableEverySupplierBufferComesBackOnce) {
    run(kRmnetSelection, [](Net &n) {
        auto down = [&](uint32_t id) {
            g_mux.descs[id].id = id;
            const Bytes f = frame(300 + id, uint8_t(id));
            g_mux.rx(&g_channel, g_mux.priv, &g_mux.descs[id], dl_buffer(id, f), uint32_t(f.size()));
        };
        down(0);
        down(1);
        ASSERT_EQ(n.host().bulk_in(n.eps.bulk_in, 2048, 200000).status, Status::Ok);
        // Suspended: what is sent now waits for the resume.
        n.host().suspend();
        n.host().idle_us(5000);
        down(2);
        down(3);
        n.host().resume();
        n.host().idle_us(5000);
        n.s.locked([] {
            bus_mode(HSU_BUS_MODE_SUSPENDED);
            bus_mode(HSU_BUS_MODE_RESUMED);
            return 0;
        });
        for (int i = 0; i < 2; ++i) (void)n.host().bulk_in(n.eps.bulk_in, 2048, 50000);
        // De-configured with frames still queued: each comes back too.
        down(4);
        down(5);
        ASSERT_EQ(n.host().control(sim_usb_host::Setup{0x00, 9, 0, 0, 0}).status, Status::Ok);
        n.host().idle_us(60000);
        for (uint32_t id = 0; id < 6; ++id) EXPECT_EQ(g_mux.freed[id], 1) << id;
        for (const auto &[id, count] : g_mux.freed) EXPECT_EQ(count, 1) << id;
    });
}

TEST(HsuAlEcmRmnet, WithoutAMultiplexerChannelTheDataPathStaysClosed) {
    run(kRmnetSelection, [](Net &) {
        control_close();
        g_mux.open = true;   // the channel is taken: the open is refused
        EXPECT_EQ(control_open(), HSU_AL_ECM_OPEN_OK);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_DATA, "Dmux can not be opened"));
        EXPECT_EQ(hsu_al_ecm_state(), 2);
    }, false);
}

// Selection 54 has three network functions: NET1, NET2 and IPCR, whose
// function has its notification endpoint only. The layer serves the first.
TEST(HsuAlEcmRmnet, OfThreeNetworkFunctionsTheFirstCarriesFramesBothWays) {
    run(54, [](Net &n) {
        const std::vector<Eps> ifs = interfaces_of(n.e);
        ASSERT_EQ(ifs.size(), 3u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(ifs[i].intr_in, 0) << i;
            EXPECT_NE(ifs[i].bulk_in, 0) << i;
            EXPECT_NE(ifs[i].bulk_out, 0) << i;
        }
        EXPECT_NE(ifs[2].intr_in, 0);
        EXPECT_EQ(ifs[2].bulk_in, 0);
        EXPECT_EQ(ifs[2].bulk_out, 0);
        n.s.locked([] {
            g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
            return 0;
        });
        const Bytes up = frame(600, 7);
        ASSERT_EQ(n.host().bulk_out(ifs[0].bulk_out, up).status, Status::Ok);
        n.host().idle_us(20000);
        ASSERT_EQ(g_mux.written.size(), 1u);
        EXPECT_EQ(Bytes(g_mux.written[0].begin() + BAM_DMUX_HEADROOM, g_mux.written[0].end()), up);
        const Bytes downf = frame(700, 8);
        g_mux.descs[0].id = 0;
        g_mux.rx(&g_channel, g_mux.priv, &g_mux.descs[0], dl_buffer(0, downf), uint32_t(downf.size()));
        const auto got = n.host().bulk_in(ifs[0].bulk_in, 2048, 200000);
        ASSERT_EQ(got.status, Status::Ok);
        EXPECT_EQ(got.data, downf);
        n.host().idle_us(60000);
        EXPECT_EQ(g_mux.freed[0], 1);
        // Nothing is read or sent on the second function.
        EXPECT_EQ(n.host().bulk_in(ifs[1].bulk_in, 2048, 20000).status, Status::Timeout);
    }, true, 3);
}

// Selection 67 has NET1 and DPL, whose function has one bulk IN endpoint.
TEST(HsuAlEcmRmnet, TheInOnlyFunctionHasOneBulkInEndpoint) {
    run(67, [](Net &n) {
        const std::vector<Eps> ifs = interfaces_of(n.e);
        ASSERT_EQ(ifs.size(), 2u);
        EXPECT_NE(ifs[1].bulk_in, 0);
        EXPECT_EQ(ifs[1].bulk_out, 0);
        EXPECT_EQ(ifs[1].intr_in, 0);
    }, true, 2);
}

// Selection 59's only network function is IPCR: control messages, no
// frames.
TEST(HsuAlEcmRmnet, AControlOnlyFunctionCarriesControlMessagesAndNeverReadsOrSends) {
    run(59, [](Net &n) {
        EXPECT_NE(n.eps.intr_in, 0);
        EXPECT_EQ(n.eps.bulk_in, 0);
        EXPECT_EQ(n.eps.bulk_out, 0);
        // Flow on: still no read (there is no endpoint to read on).
        n.s.locked([] {
            g_mux.event(&g_channel, g_mux.priv, BAM_DMUX_EVENT_OPENED, nullptr);
            return 0;
        });
        EXPECT_FALSE(hsu_os_test::logged(HSU_LOG_DATA, "Rx buffer submitted"));
        // A downlink frame goes straight back to its supplier.
        const uint32_t dropped = stats().dropped;
        g_mux.descs[1].id = 1;
        const Bytes f = frame(100, 1);
        g_mux.rx(&g_channel, g_mux.priv, &g_mux.descs[1], dl_buffer(1, f), uint32_t(f.size()));
        EXPECT_EQ(g_mux.freed[1], 1);
        EXPECT_EQ(stats().dropped, dropped + 1);
        // Control messages both ways.
        control_send(Bytes{'h', 'i'});
        EXPECT_EQ(n.host().interrupt_in(n.eps.intr_in, 16).data, response_available(0, 0));
        EXPECT_EQ(n.host().control(get_response()).data, (Bytes{'h', 'i'}));
        const Bytes cmd = {9, 8, 7};
        ASSERT_EQ(n.host().control(sim_usb_host::Setup{0x21, 0x00, 0, 0, 3}, cmd).status, Status::Ok);
        n.host().idle_us(1000);
        ASSERT_EQ(g_ctrl_rx.size(), 1u);
        EXPECT_EQ(g_ctrl_rx[0], cmd);
        // Its DTR is the function's configuration.
        sio_ioctl_param p{};
        bool on = false;
        p.on_flag = &on;
        hsu_al_ecm_ioctl(g_port.stream, 0x316, SIO_IOCTL_DTE_READY_ASSERTED, &p);
        EXPECT_TRUE(on);
    });
}

// The multiplexer refused the channel: the control port is open, the data
// side is not. Its ports close in either order.
void half_open(bool data_first) {
    run(kRmnetSelection, [&](Net &n) {
        control_close();
        hsu_al_ecm_close_data(g_port.stream, 0x318, nullptr);
        ASSERT_EQ(hsu_al_ecm_state(), 1);
        g_mux.open = true;   // the channel is taken: the open is refused
        ASSERT_EQ(control_open(), HSU_AL_ECM_OPEN_OK);
        ASSERT_EQ(hsu_al_ecm_state(), 2);
        sio_open_record data{};
        data.stream_id = g_port.stream;
        data.port_id = 0x318;
        ASSERT_EQ(hsu_al_ecm_open(&data), 0);
        const Bytes cmd = {1, 2, 3};
        ASSERT_EQ(n.host().control(sim_usb_host::Setup{0x21, 0x00, 0, 0, 3}, cmd).status, Status::Ok);
        n.host().idle_us(1000);
        ASSERT_EQ(g_ctrl_rx.size(), 1u);
        EXPECT_EQ(g_ctrl_rx[0], cmd);
        control_send(Bytes{'o', 'k'});
        // (The sequence numbers go on from the instance's earlier opens.)
        const Bytes note = n.host().interrupt_in(n.eps.intr_in, 16).data;
        ASSERT_EQ(note.size(), 12u);
        const Bytes want = response_available(0, 0);
        EXPECT_EQ(Bytes(note.begin(), note.begin() + 8), Bytes(want.begin(), want.begin() + 8));
        EXPECT_EQ(n.host().control(get_response()).data, (Bytes{'o', 'k'}));
        if (data_first) {
            hsu_al_ecm_close_data(g_port.stream, 0x318, nullptr);
            control_close();
        } else {
            control_close();
            hsu_al_ecm_close_data(g_port.stream, 0x318, nullptr);
        }
        EXPECT_EQ(hsu_al_ecm_state(), 1);
        g_mux.open = false;
        EXPECT_EQ(control_open(), HSU_AL_ECM_OPEN_OK);
        EXPECT_EQ(hsu_al_ecm_state(), 3);
    });
}

TEST(HsuAlEcmRmnet, AHalfOpenInstanceCarriesControlMessagesBothWaysAndClosesControlThenData) { half_open(false); }

TEST(HsuAlEcmRmnet, AHalfOpenInstanceClosesDataThenControl) { half_open(true); }

// ---- open and close with frames in flight -------------------------------------------------

TEST(HsuAlEcmCycles, TwoHundredControlOpenCloseCyclesWithFramesInFlightLoseNothing) {
    run(kStdEcmSelection, [](Net &n) {
        uint32_t sent = 0;
        for (int cycle = 0; cycle < 200; ++cycle) {
            ASSERT_EQ(n.host().bulk_out(n.eps.bulk_out, frame(64 + cycle % 50, uint8_t(cycle))).status, Status::Ok) << cycle;
            n.host().idle_us(10000);   // past the reads' 8 ms time-out: delivered
            const Bytes f = frame(128, uint8_t(cycle));
            g_ip.transmit(dl_buffer(cycle % 8, f), handle_of(sent++), uint32_t(f.size()));
            if (cycle % 3 == 0) (void)n.host().bulk_in(n.eps.bulk_in, 2048, 2000);
            control_close();
            ASSERT_EQ(control_open(), HSU_AL_ECM_OPEN_OK) << cycle;
        }
        n.host().idle_us(60000);
        EXPECT_EQ(g_ip.received.size(), 200u);
        EXPECT_EQ(g_ip.freed.size(), sent);
        for (const auto &[handle, count] : g_ip.freed) EXPECT_EQ(count, 1) << handle;
    });
}

}  // namespace
