// The USB controller model from both sides: a driver's register writes and
// TRBs in simulated memory, and a host's transactions on the bus side.
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_usb.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using sim_usb::Handshake;
using sim_usb::Speed;

constexpr uint32_t kEvents = 0x81F00000u;   // event buffer 0
constexpr uint32_t kEventBytes = 256;
constexpr uint32_t kRings = 0x81F01000u;    // 0x100 per physical endpoint
constexpr uint32_t kData = 0x81F04000u;     // 0x400 per physical endpoint

uint32_t reg(uint32_t off) { return in_dword(SIM_USB_BASE + off); }
void put(uint32_t off, uint32_t v) { out_dword(SIM_USB_BASE + off, v); }
uint32_t *mem(uint32_t pa) { return static_cast<uint32_t *>(sim_phys_to_virt(pa)); }
uint8_t *bytes(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }

uint32_t ring(uint32_t ep) { return kRings + 0x100u * ep; }
uint32_t data(uint32_t ep) { return kData + 0x400u * ep; }

struct Trb {
    uint32_t w[4];
};

Trb trb_at(uint32_t pa) {
    Trb t;
    std::memcpy(t.w, mem(pa), 16);
    return t;
}

void write_trb(uint32_t pa, uint32_t buf, uint32_t size, uint32_t type, uint32_t flags) {
    uint32_t *p = mem(pa);
    p[0] = buf;
    p[1] = 0;
    p[2] = size;
    p[3] = SIM_USB_TRB_HWO | type << SIM_USB_TRB_CTRL_SHIFT | flags;
}

uint32_t ep_cmd(uint32_t ep, uint32_t cmd, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t extra = 0) {
    put(SIM_USB_DEPCMDPAR2(ep), 0);
    put(SIM_USB_DEPCMDPAR1(ep), p1);
    put(SIM_USB_DEPCMDPAR0(ep), p0);
    put(SIM_USB_DEPCMD(ep), cmd | SIM_USB_CMD_ACTIVE | extra);
    return reg(SIM_USB_DEPCMD(ep));
}

// Configures a physical endpoint: type, max packet, event enables.
void configure(uint32_t ep, uint32_t type, uint32_t mps, uint32_t events) {
    ep_cmd(ep, SIM_USB_CMD_SETEPCONFIG, type << 1 | mps << 3, events | (ep & 1u) << 25);
    put(SIM_USB_DALEPENA, reg(SIM_USB_DALEPENA) | 1u << ep);
}

void start(uint32_t ep, uint32_t first_trb) { ep_cmd(ep, SIM_USB_CMD_START_TRANSFER, 0, first_trb); }

// Reads the events the model wrote since the last call and acknowledges them.
struct EventReader {
    uint32_t pos = 0;
    std::vector<uint32_t> take() {
        std::vector<uint32_t> out;
        uint32_t count = reg(SIM_USB_GEVNTCOUNT(0));
        for (uint32_t i = 0; i < count; i += 4) {
            out.push_back(mem(kEvents + pos)[0]);
            pos = (pos + 4) % kEventBytes;
        }
        put(SIM_USB_GEVNTCOUNT(0), count);
        return out;
    }
};

uint32_t ep_event(uint32_t ep, uint32_t type, uint32_t status = 0) { return ep << 1 | type << 6 | status << 12; }
uint32_t dev_event(uint32_t type, uint32_t info = 0) { return 1u | type << 8 | info << 16; }

bool line_high(uint32_t id) { return irqtest::gicd_test(GICD_ISPENDR, id); }

// A driver's bring-up: event buffer 0, device events on, both control
// endpoints configured and enabled, the pull-up on with the cable in.
struct Device {
    EventReader events;
    sim_usb::Port &port = sim_chip_usb_port();
    Device() {
        irqtest::setup_chip();
        std::memset(bytes(kEvents), 0, 0x10000);
        put(SIM_USB_GEVNTADRLO(0), kEvents);
        put(SIM_USB_GEVNTSIZ(0), kEventBytes);
        put(SIM_USB_DEVTEN, 0x277 | 1u << SIM_USB_DEV_EVT_LINK_CHANGE);
        const uint32_t ctrl = SIM_USB_EPCFG1_XFER_COMPLETE | SIM_USB_EPCFG1_XFER_NOT_READY;
        configure(0, 0, 64, ctrl);
        configure(1, 0, 64, ctrl);
        port.set_cable(true);
        put(SIM_USB_DCTL, SIM_USB_DCTL_RUN_STOP);
    }
    void connect(Speed s = Speed::High) {
        port.bus_reset(s);
        EXPECT_EQ(events.take(), (std::vector<uint32_t>{dev_event(SIM_USB_DEV_EVT_RESET),
                                                        dev_event(SIM_USB_DEV_EVT_CONNECT_DONE)}));
    }
    void queue_setup() {
        write_trb(ring(0), data(0), 8, SIM_USB_TRB_CONTROL_SETUP,
                  SIM_USB_TRB_LST | SIM_USB_TRB_ISP | SIM_USB_TRB_IOC);
        start(0, ring(0));
    }
};

constexpr uint8_t kGetDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
constexpr uint8_t kSetAddress[8] = {0x00, 5, 7, 0, 0, 0, 0, 0};

TEST(UsbControllerModel, SetupPacketLandsInTheQueuedSetupTrbWithTransferCompleteOnEndpointZero) {
    irqtest::run([] {
        Device d;
        d.connect();
        EXPECT_EQ(d.port.speed(), Speed::High);
        EXPECT_EQ(reg(SIM_USB_DSTS) & SIM_USB_DSTS_SPEED_MASK, 0u);
        d.queue_setup();
        EXPECT_EQ(d.port.setup(0, kGetDescriptor), Handshake::Ack);
        EXPECT_EQ(std::memcmp(bytes(data(0)), kGetDescriptor, 8), 0);
        Trb t = trb_at(ring(0));
        EXPECT_EQ(t.w[3] & SIM_USB_TRB_HWO, 0u);
        EXPECT_EQ(t.w[2] & SIM_USB_TRB_SIZE_MASK, 0u);   // nothing left untransferred
        // Count 4 per event, the line held until the driver acknowledges.
        EXPECT_EQ(reg(SIM_USB_GEVNTCOUNT(0)), 4u);
        EXPECT_TRUE(line_high(SIM_USB_IRQ_CORE));
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(0, SIM_USB_EP_EVT_XFER_COMPLETE)});
        EXPECT_FALSE(line_high(SIM_USB_IRQ_CORE));
    });
}

TEST(UsbControllerModel, DataStageWithoutATrbRaisesNotReadyOnItsDirectionOnce) {
    irqtest::run([] {
        Device d;
        d.connect();
        d.queue_setup();
        ASSERT_EQ(d.port.setup(0, kGetDescriptor), Handshake::Ack);
        d.events.take();
        uint8_t buf[64];
        EXPECT_EQ(d.port.in(0, 0, buf, sizeof buf).hs, Handshake::Nak);
        EXPECT_EQ(d.port.in(0, 0, buf, sizeof buf).hs, Handshake::Nak);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(1, SIM_USB_EP_EVT_XFER_NOT_READY,
                                                                  SIM_USB_CTRL_STAGE_DATA)});
        // The data stage: 18 bytes in one short packet; then the host's
        // status OUT finds nothing queued on the OUT side.
        for (int i = 0; i < 18; ++i) bytes(data(1))[i] = uint8_t(i + 1);
        write_trb(ring(1), data(1), 18, SIM_USB_TRB_CONTROL_DATA, SIM_USB_TRB_LST | SIM_USB_TRB_ISP);
        start(1, ring(1));
        sim_usb::InResult r = d.port.in(0, 0, buf, sizeof buf);
        EXPECT_EQ(r.hs, Handshake::Ack);
        ASSERT_EQ(r.length, 18u);
        EXPECT_EQ(buf[17], 18);
        EXPECT_EQ(d.port.out(0, 0, nullptr, 0), Handshake::Nak);
        EXPECT_EQ(d.events.take(),
                  (std::vector<uint32_t>{ep_event(1, SIM_USB_EP_EVT_XFER_COMPLETE),
                                         ep_event(0, SIM_USB_EP_EVT_XFER_NOT_READY,
                                                  SIM_USB_CTRL_STAGE_STATUS)}));

        // Host to device with data: the OUT side is the data stage.
        d.queue_setup();
        const uint8_t set_line[8] = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
        ASSERT_EQ(d.port.setup(0, set_line), Handshake::Ack);
        const uint8_t coding[7] = {0, 0xC2, 1, 0, 0, 0, 8};
        EXPECT_EQ(d.port.out(0, 0, coding, 7), Handshake::Nak);
        EXPECT_EQ(d.events.take(),
                  (std::vector<uint32_t>{ep_event(0, SIM_USB_EP_EVT_XFER_COMPLETE),
                                         ep_event(0, SIM_USB_EP_EVT_XFER_NOT_READY,
                                                  SIM_USB_CTRL_STAGE_DATA)}));
    });
}

TEST(UsbControllerModel, SetupWithoutASetupTrbWaitsAndOvertakesAPendingDataStage) {
    irqtest::run([] {
        Device d;
        d.connect();
        d.queue_setup();
        ASSERT_EQ(d.port.setup(0, kGetDescriptor), Handshake::Ack);
        write_trb(ring(1), data(1), 18, SIM_USB_TRB_CONTROL_DATA, SIM_USB_TRB_LST | SIM_USB_TRB_ISP);
        start(1, ring(1));
        d.events.take();
        // The host gives up on the data stage and sends a new set-up.
        ASSERT_EQ(d.port.setup(0, kSetAddress), Handshake::Ack);
        Trb in = trb_at(ring(1));
        EXPECT_EQ(in.w[3] & SIM_USB_TRB_HWO, 0u);
        EXPECT_NE(in.w[2] & SIM_USB_TRB_SETUP_PENDING, 0u);
        EXPECT_EQ(d.events.take(),
                  (std::vector<uint32_t>{ep_event(1, SIM_USB_EP_EVT_XFER_COMPLETE),
                                         ep_event(0, SIM_USB_EP_EVT_XFER_NOT_READY,
                                                  SIM_USB_CTRL_STAGE_SETUP)}));
        // The packet lands in the next set-up TRB.
        d.queue_setup();
        EXPECT_EQ(std::memcmp(bytes(data(0)), kSetAddress, 8), 0);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(0, SIM_USB_EP_EVT_XFER_COMPLETE)});
    });
}

// Software writes the address as SET_ADDRESS arrives; the status stage
// still goes to the old one, and the new one holds from its end.
TEST(UsbControllerModel, AnAddressWrittenDuringSetAddressHoldsFromTheEndOfItsStatusStage) {
    irqtest::run([] {
        Device d;
        d.connect();
        d.queue_setup();
        ASSERT_EQ(d.port.setup(0, kSetAddress), Handshake::Ack);
        put(SIM_USB_DCFG, (reg(SIM_USB_DCFG) & ~SIM_USB_DCFG_ADDR_MASK) | 7u << SIM_USB_DCFG_ADDR_SHIFT);
        EXPECT_EQ(d.port.address(), 0u);
        write_trb(ring(1), data(1), 0, SIM_USB_TRB_CONTROL_STATUS2, SIM_USB_TRB_LST | SIM_USB_TRB_IOC);
        start(1, ring(1));
        uint8_t buf[64];
        EXPECT_EQ(d.port.in(7, 0, buf, sizeof buf).hs, Handshake::None);
        const sim_usb::InResult status = d.port.in(0, 0, buf, sizeof buf);
        EXPECT_EQ(status.hs, Handshake::Ack);
        EXPECT_EQ(status.length, 0u);
        EXPECT_EQ(d.port.address(), 7u);
        // The host's next request, however soon, finds the new address.
        d.queue_setup();
        EXPECT_EQ(d.port.setup(0, kGetDescriptor), Handshake::None);
        EXPECT_EQ(d.port.setup(7, kGetDescriptor), Handshake::Ack);
    });
}

TEST(UsbControllerModel, StatusOutDuringAControlReadEndsTheDataTrbShortWithItsCountLeft) {
    irqtest::run([] {
        Device d;
        d.connect();
        d.queue_setup();
        const uint8_t get_config[8] = {0x80, 6, 0, 2, 0, 0, 255, 0};
        ASSERT_EQ(d.port.setup(0, get_config), Handshake::Ack);
        write_trb(ring(1), data(1), 100, SIM_USB_TRB_CONTROL_DATA, SIM_USB_TRB_LST | SIM_USB_TRB_ISP);
        start(1, ring(1));
        d.events.take();
        uint8_t buf[64];
        ASSERT_EQ(d.port.in(0, 0, buf, sizeof buf).length, 64u);
        // The host stops after one packet and sends the status stage.
        EXPECT_EQ(d.port.out(0, 0, nullptr, 0), Handshake::Nak);
        Trb t = trb_at(ring(1));
        EXPECT_EQ(t.w[3] & SIM_USB_TRB_HWO, 0u);
        EXPECT_EQ(t.w[2] & SIM_USB_TRB_SIZE_MASK, 36u);
        EXPECT_EQ(d.events.take(),
                  (std::vector<uint32_t>{ep_event(1, SIM_USB_EP_EVT_XFER_COMPLETE),
                                         ep_event(0, SIM_USB_EP_EVT_XFER_NOT_READY, SIM_USB_CTRL_STAGE_STATUS)}));
    });
}

TEST(UsbControllerModel, TrbOutsideSimulatedMemoryEndsTheTransferWithAnErrorStatus) {
    irqtest::run([] {
        Device d;
        d.connect();
        configure(2, 2, 512, SIM_USB_EPCFG1_XFER_COMPLETE);
        // A buffer nowhere in memory: the TRB says so, the host is answered.
        write_trb(ring(2), 0x10000000u, 512, SIM_USB_TRB_NORMAL, SIM_USB_TRB_LST | SIM_USB_TRB_IOC);
        start(2, ring(2));
        const uint8_t pkt[64] = {1, 2, 3};
        EXPECT_EQ(d.port.out(0, 1, pkt, sizeof pkt), Handshake::Ack);
        Trb t = trb_at(ring(2));
        EXPECT_EQ(t.w[2] >> SIM_USB_TRB_STATUS_SHIFT, SIM_USB_TRB_STATUS_BUS_ERROR);
        EXPECT_EQ(t.w[3] & SIM_USB_TRB_HWO, 0u);
        // The TRB itself outside memory: nothing to write back, the error
        // still reaches the driver.
        start(2, 0x40000000u);
        EXPECT_EQ(d.port.out(0, 1, pkt, sizeof pkt), Handshake::Nak);
        // A misaligned TRB address is no TRB either.
        start(2, ring(2) + 4);
        EXPECT_EQ(d.port.out(0, 1, pkt, sizeof pkt), Handshake::Nak);
        const uint32_t failed = ep_event(2, SIM_USB_EP_EVT_XFER_COMPLETE, SIM_USB_EVT_STATUS_ERROR);
        EXPECT_EQ(d.events.take(), (std::vector<uint32_t>{failed, failed, failed}));
    });
}

TEST(UsbControllerModel, BulkOutReadsWriteBackTheUntransferredCountAndHonourCspAndIsp) {
    irqtest::run([] {
        Device d;
        d.connect();
        configure(2, 2, 512, SIM_USB_EPCFG1_XFER_COMPLETE | SIM_USB_EPCFG1_XFER_IN_PROGRESS);
        std::vector<uint8_t> pkt(512, 0xA5);
        // A 100-byte packet into a 512-byte read ends it: 412 not transferred.
        write_trb(ring(2), data(2), 512, SIM_USB_TRB_NORMAL, SIM_USB_TRB_LST | SIM_USB_TRB_ISP | SIM_USB_TRB_IOC);
        start(2, ring(2));
        EXPECT_EQ(d.port.out(0, 1, pkt.data(), 100), Handshake::Ack);
        EXPECT_EQ(trb_at(ring(2)).w[2] & SIM_USB_TRB_SIZE_MASK, 412u);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(2, SIM_USB_EP_EVT_XFER_COMPLETE,
                                                                  SIM_USB_EVT_STATUS_SHORT)});
        // With CSP a short packet goes on to the next TRB; ISP tells of it.
        write_trb(ring(2), data(2), 1024, SIM_USB_TRB_NORMAL, SIM_USB_TRB_CSP | SIM_USB_TRB_ISP);
        write_trb(ring(2) + 16, data(2) + 1024, 512, SIM_USB_TRB_NORMAL, SIM_USB_TRB_LST);
        start(2, ring(2));
        EXPECT_EQ(d.port.out(0, 1, pkt.data(), 512), Handshake::Ack);
        EXPECT_EQ(d.port.out(0, 1, pkt.data(), 10), Handshake::Ack);
        EXPECT_EQ(trb_at(ring(2)).w[2] & SIM_USB_TRB_SIZE_MASK, 502u);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(2, SIM_USB_EP_EVT_XFER_IN_PROGRESS,
                                                                  SIM_USB_EVT_STATUS_SHORT)});
        // A full second TRB with LST ends the transfer even without IOC.
        EXPECT_EQ(d.port.out(0, 1, pkt.data(), 512), Handshake::Ack);
        EXPECT_EQ(trb_at(ring(2) + 16).w[3] & SIM_USB_TRB_HWO, 0u);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(2, SIM_USB_EP_EVT_XFER_COMPLETE)});
        EXPECT_EQ(d.port.out(0, 1, pkt.data(), 512), Handshake::Nak);   // nothing more queued
    });
}

struct Listener : sim_usb::HostListener {
    std::vector<bool> pullups;
    int wakeups = 0;
    int in_readies = 0, out_readies = 0;
    void pullup_changed(bool on) override { pullups.push_back(on); }
    void remote_wakeup() override { ++wakeups; }
    void in_ready() override { ++in_readies; }
    void out_ready() override { ++out_readies; }
};

// The host is told of each transfer started or updated on an IN endpoint
// (its queued requests may find data now), and separately of each on an
// OUT one (what it NAKed may be taken now).
TEST(UsbControllerModel, BulkInFollowsTheLinkTrbAndCompletesSilentlyWithoutIoc) {
    irqtest::run([] {
        Listener host;
        sim_chip_usb_port().set_listener(&host);
        Device d;
        d.connect();
        configure(2, 2, 512, SIM_USB_EPCFG1_XFER_COMPLETE);
        write_trb(ring(2), data(2), 512, SIM_USB_TRB_NORMAL, SIM_USB_TRB_IOC);
        start(2, ring(2));
        EXPECT_EQ(host.in_readies, 0);
        EXPECT_EQ(host.out_readies, 1);
        configure(3, 2, 512, SIM_USB_EPCFG1_XFER_COMPLETE | SIM_USB_EPCFG1_XFER_IN_PROGRESS);
        for (uint32_t i = 0; i < 1024; ++i) bytes(data(3))[i] = uint8_t(i);
        // 1,024 bytes, then a zero-length TRB, then a link back to the start.
        write_trb(ring(3), data(3), 1024, SIM_USB_TRB_NORMAL, 0);
        write_trb(ring(3) + 16, 0, 0, SIM_USB_TRB_NORMAL, 0);
        write_trb(ring(3) + 32, ring(3), 0, SIM_USB_TRB_LINK, 0);
        start(3, ring(3));
        uint8_t buf[512];
        sim_usb::InResult r = d.port.in(0, 1, buf, sizeof buf);
        EXPECT_EQ(r.length, 512u);
        r = d.port.in(0, 1, buf, sizeof buf);
        EXPECT_EQ(r.length, 512u);
        EXPECT_EQ(buf[511], uint8_t(1023));
        r = d.port.in(0, 1, buf, sizeof buf);
        EXPECT_EQ(r.hs, Handshake::Ack);
        EXPECT_EQ(r.length, 0u);   // the zero-length packet
        EXPECT_EQ(trb_at(ring(3)).w[3] & SIM_USB_TRB_HWO, 0u);
        EXPECT_EQ(trb_at(ring(3) + 16).w[3] & SIM_USB_TRB_HWO, 0u);
        EXPECT_EQ(reg(SIM_USB_GEVNTCOUNT(0)), 0u);
        // Past the link the ring's first TRB is free again: wait for more.
        EXPECT_EQ(d.port.in(0, 1, buf, sizeof buf).hs, Handshake::Nak);
        write_trb(ring(3), data(3), 3, SIM_USB_TRB_NORMAL, 0);
        ep_cmd(3, SIM_USB_CMD_UPDATE_TRANSFER, 0, 0, 3u << SIM_USB_CMD_RESOURCE_SHIFT);
        r = d.port.in(0, 1, buf, sizeof buf);
        EXPECT_EQ(r.length, 3u);
        EXPECT_EQ(reg(SIM_USB_GEVNTCOUNT(0)), 0u);
        EXPECT_EQ(host.in_readies, 2);   // the start and the update
        EXPECT_EQ(host.out_readies, 1);
        sim_chip_usb_port().set_listener(nullptr);
    });
}

TEST(UsbControllerModel, CommandsClearTheActiveBitAndReportTheTransferResource) {
    irqtest::run([] {
        Device d;
        d.connect();
        configure(4, 2, 512, 0);
        write_trb(ring(4), data(4), 512, SIM_USB_TRB_NORMAL, SIM_USB_TRB_LST);
        uint32_t cmd = ep_cmd(4, SIM_USB_CMD_START_TRANSFER, 0, ring(4), SIM_USB_CMD_INTERRUPT);
        EXPECT_EQ(cmd & SIM_USB_CMD_ACTIVE, 0u);
        EXPECT_EQ((cmd & SIM_USB_CMD_RESOURCE_MASK) >> SIM_USB_CMD_RESOURCE_SHIFT, 4u);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{ep_event(4, SIM_USB_EP_EVT_CMD_COMPLETE) |
                                                         (SIM_USB_CMD_START_TRANSFER << 8 | 4u) << 16});
        // A second start while one runs is refused; an end frees it.
        cmd = ep_cmd(4, SIM_USB_CMD_START_TRANSFER, 0, ring(4));
        EXPECT_EQ(cmd >> SIM_USB_CMD_STATUS_SHIFT & 0xFu, 1u);
        ep_cmd(4, SIM_USB_CMD_END_TRANSFER, 0, 0, 4u << SIM_USB_CMD_RESOURCE_SHIFT | SIM_USB_CMD_FORCE_RM);
        cmd = ep_cmd(4, SIM_USB_CMD_START_TRANSFER, 0, ring(4));
        EXPECT_EQ(cmd >> SIM_USB_CMD_STATUS_SHIFT & 0xFu, 0u);
        // A stalled endpoint answers STALL until cleared.
        ep_cmd(4, SIM_USB_CMD_SETSTALL);
        uint8_t buf[8] = {};
        EXPECT_EQ(d.port.out(0, 2, buf, 8), Handshake::Stall);
        ep_cmd(4, SIM_USB_CMD_CLEARSTALL);
        EXPECT_EQ(d.port.out(0, 2, buf, 8), Handshake::Ack);
        // The general command completes at once too.
        put(SIM_USB_DGCMD, 2 | SIM_USB_CMD_ACTIVE);
        EXPECT_EQ(reg(SIM_USB_DGCMD) & SIM_USB_CMD_ACTIVE, 0u);
    });
}

TEST(UsbControllerModel, EventCountAdvancesFourPerEventAndAMaskedBufferRaisesNoLine) {
    irqtest::run([] {
        Device d;
        put(SIM_USB_GEVNTSIZ(0), kEventBytes | SIM_USB_GEVNTSIZ_INT_MASK);
        d.port.bus_reset(Speed::Full);
        EXPECT_EQ(d.port.speed(), Speed::Full);
        EXPECT_EQ(reg(SIM_USB_GEVNTCOUNT(0)), 8u);
        EXPECT_FALSE(line_high(SIM_USB_IRQ_CORE));
        put(SIM_USB_GEVNTSIZ(0), kEventBytes);   // unmasked: the position stays
        EXPECT_TRUE(line_high(SIM_USB_IRQ_CORE));
        put(SIM_USB_GEVNTCOUNT(0), 4);
        EXPECT_EQ(reg(SIM_USB_GEVNTCOUNT(0)), 4u);
        EXPECT_TRUE(line_high(SIM_USB_IRQ_CORE));
        put(SIM_USB_GEVNTCOUNT(0), 4);
        EXPECT_FALSE(line_high(SIM_USB_IRQ_CORE));
        // A full buffer drops what does not fit and keeps what it has.
        for (int i = 0; i < 40; ++i) d.port.bus_reset(Speed::High);
        EXPECT_EQ(reg(SIM_USB_GEVNTCOUNT(0)), kEventBytes);
        EXPECT_EQ(mem(kEvents)[0], dev_event(SIM_USB_DEV_EVT_RESET));
    });
}

TEST(UsbControllerModel, PullUpFollowsRunStopAndCableAndSoftResetClearsItself) {
    irqtest::run([] {
        Listener host;
        sim_chip_usb_port().set_listener(&host);
        {
            Device d;
            EXPECT_TRUE(d.port.pullup());
            d.connect();
            put(SIM_USB_DCTL, 0);   // the driver takes the device off the bus
            EXPECT_FALSE(d.port.pullup());
            EXPECT_EQ(d.port.link_state(), SIM_USB_LINK_DISCONNECTED);
            EXPECT_EQ(d.events.take(), std::vector<uint32_t>{});
            put(SIM_USB_DCTL, SIM_USB_DCTL_RUN_STOP);
            d.connect();
            d.port.set_cable(false);   // unplugged: the driver hears of it
            EXPECT_EQ(d.events.take(), std::vector<uint32_t>{dev_event(SIM_USB_DEV_EVT_DISCONNECT)});
            d.port.set_cable(true);
            put(SIM_USB_DCTL, SIM_USB_DCTL_RUN_STOP | SIM_USB_DCTL_SOFT_RESET);
            EXPECT_EQ(reg(SIM_USB_DCTL), 0u);
            EXPECT_EQ(reg(SIM_USB_DALEPENA), 0u);
            EXPECT_FALSE(d.port.pullup());
        }
        EXPECT_EQ(host.pullups, (std::vector<bool>{true, false, true, false, true, false}));
        sim_chip_usb_port().set_listener(nullptr);
    });
}

TEST(UsbControllerModel, ThePmicSeesEveryCableChangeAndHoldsItsLineUntilTheChangeIsCleared) {
    irqtest::run([] {
        irqtest::setup_chip();
        sim_usb::Port &port = sim_chip_usb_port();
        const uint32_t status = SIM_PMIC_USB_VBUS_STATUS;
        const uint32_t changed = SIM_PMIC_USB_VBUS_CHANGED;
        EXPECT_EQ(sim_pmic_reg_read(0, status), 0u);
        EXPECT_FALSE(line_high(SIM_PMIC_VBUS_IRQ));
        port.set_cable(true);
        EXPECT_EQ(sim_pmic_reg_read(0, status), 1u);
        EXPECT_EQ(sim_pmic_reg_read(0, changed), SIM_PMIC_VBUS_CHANGED | SIM_PMIC_VBUS_ROSE);
        EXPECT_TRUE(line_high(SIM_PMIC_VBUS_IRQ));
        port.set_cable(true);   // no change: nothing new
        sim_pmic_reg_write(0, changed, SIM_PMIC_VBUS_CHANGED);
        EXPECT_TRUE(line_high(SIM_PMIC_VBUS_IRQ));   // the rise is still latched
        sim_pmic_reg_write(0, changed, SIM_PMIC_VBUS_ROSE);
        EXPECT_EQ(sim_pmic_reg_read(0, changed), 0u);
        EXPECT_FALSE(line_high(SIM_PMIC_VBUS_IRQ));
        port.set_cable(false);
        EXPECT_EQ(sim_pmic_reg_read(0, status), 0u);
        EXPECT_EQ(sim_pmic_reg_read(0, changed), SIM_PMIC_VBUS_CHANGED | SIM_PMIC_VBUS_FELL);
        EXPECT_TRUE(line_high(SIM_PMIC_VBUS_IRQ));
        sim_pmic_reg_write(0, changed, 0);   // a zero clears nothing
        EXPECT_TRUE(line_high(SIM_PMIC_VBUS_IRQ));
        sim_pmic_reg_write(0, changed, sim_pmic_reg_read(0, changed));
        EXPECT_FALSE(line_high(SIM_PMIC_VBUS_IRQ));
    });
}

// A cable pulled and put back before the PMIC's status is read: the level
// is high again, but the fall stays latched beside the rise.
TEST(UsbControllerModel, AQuickUnplugAndPlugLeavesTheFallLatchedBesideTheRise) {
    irqtest::run([] {
        irqtest::setup_chip();
        sim_usb::Port &port = sim_chip_usb_port();
        const uint32_t status = SIM_PMIC_USB_VBUS_STATUS;
        const uint32_t changed = SIM_PMIC_USB_VBUS_CHANGED;
        port.set_cable(true);
        sim_pmic_reg_write(0, changed, sim_pmic_reg_read(0, changed));
        port.set_cable(false);
        port.set_cable(true);
        EXPECT_EQ(sim_pmic_reg_read(0, status), 1u);
        const uint32_t seen = sim_pmic_reg_read(0, changed);
        EXPECT_EQ(seen, SIM_PMIC_VBUS_CHANGED | SIM_PMIC_VBUS_FELL | SIM_PMIC_VBUS_ROSE);
        sim_pmic_reg_write(0, changed, seen);
        EXPECT_FALSE(line_high(SIM_PMIC_VBUS_IRQ));
        // Only the bits written are cleared: a fall latched meanwhile keeps
        // the line up.
        port.set_cable(false);
        sim_pmic_reg_write(0, changed, SIM_PMIC_VBUS_CHANGED);
        EXPECT_EQ(sim_pmic_reg_read(0, changed), SIM_PMIC_VBUS_FELL);
        EXPECT_TRUE(line_high(SIM_PMIC_VBUS_IRQ));
    });
}

TEST(UsbControllerModel, SuspendResumeAndRemoteWakeupOnTheBusSide) {
    irqtest::run([] {
        Listener host;
        Device d;
        d.port.set_listener(&host);
        d.connect();
        put(SIM_USB_GUSB2PHYCFG, SIM_USB_GUSB2PHYCFG_SUSPEND_PHY);
        irqtest::attach(SIM_USB_IRQ_PHY_WAKE, [](uint32_t) {}, true);
        d.port.suspend();
        EXPECT_EQ(reg(SIM_USB_DSTS) & SIM_USB_DSTS_LINK_MASK, SIM_USB_LINK_SUSPENDED << SIM_USB_DSTS_LINK_SHIFT);
        EXPECT_EQ(d.events.take(), std::vector<uint32_t>{dev_event(SIM_USB_DEV_EVT_SUSPEND, 3)});
        EXPECT_EQ(in_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS), SIM_USB_WRAP_PWR_EVNT_L2);
        EXPECT_TRUE(line_high(SIM_USB_IRQ_POWER_EVENT));
        out_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS, SIM_USB_WRAP_PWR_EVNT_L2);
        EXPECT_FALSE(line_high(SIM_USB_IRQ_POWER_EVENT));
        // The device asks to wake the host: the host hears of it and resumes.
        put(SIM_USB_DCTL, SIM_USB_DCTL_RUN_STOP | SIM_USB_LINK_REQ_RECOVERY << SIM_USB_DCTL_LINK_REQ_SHIFT);
        EXPECT_EQ(host.wakeups, 1);
        EXPECT_EQ(d.port.link_state(), SIM_USB_LINK_RESUMING);
        d.port.resume();
        EXPECT_EQ(d.port.link_state(), SIM_USB_LINK_ON);
        EXPECT_EQ(d.events.take(), (std::vector<uint32_t>{dev_event(SIM_USB_DEV_EVT_WAKEUP),
                                                          dev_event(SIM_USB_DEV_EVT_LINK_CHANGE, 0)}));
        // A host resume from suspend wakes a suspended PHY's line.
        d.port.suspend();
        d.events.take();
        irqtest::gicd_bit(GICD_ICENABLER, SIM_USB_IRQ_PHY_WAKE);
        d.port.resume();
        EXPECT_TRUE(line_high(SIM_USB_IRQ_PHY_WAKE));
        d.port.set_listener(nullptr);
    });
}

// The driver allows the PHY to suspend only once it hears of the suspend:
// the PHY then goes to L2 at once.
TEST(UsbControllerModel, ThePhyAllowedToSuspendOnASleepingLinkGoesToL2) {
    irqtest::run([] {
        Device d;
        d.connect();
        put(SIM_USB_GUSB2PHYCFG, 0);
        d.port.suspend();
        EXPECT_EQ(in_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS), 0u);
        put(SIM_USB_GUSB2PHYCFG, SIM_USB_GUSB2PHYCFG_SUSPEND_PHY);
        EXPECT_EQ(in_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS), SIM_USB_WRAP_PWR_EVNT_L2);
        EXPECT_TRUE(line_high(SIM_USB_IRQ_POWER_EVENT));
        out_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS, SIM_USB_WRAP_PWR_EVNT_L2);
        // Writing it again while allowed: no second event.
        put(SIM_USB_GUSB2PHYCFG, SIM_USB_GUSB2PHYCFG_SUSPEND_PHY);
        EXPECT_EQ(in_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS), 0u);
        // On an awake link the setting alone does nothing.
        d.port.resume();
        put(SIM_USB_GUSB2PHYCFG, 0);
        put(SIM_USB_GUSB2PHYCFG, SIM_USB_GUSB2PHYCFG_SUSPEND_PHY);
        EXPECT_EQ(in_dword(SIM_USB_WRAPPER_BASE + SIM_USB_WRAP_PWR_EVNT_STATUS), 0u);
    });
}

TEST(UsbControllerModel, TokensToAnotherAddressOrADisabledEndpointGetNoAnswer) {
    irqtest::run([] {
        Device d;
        d.connect();
        put(SIM_USB_DCFG, 7u << SIM_USB_DCFG_ADDR_SHIFT);
        uint8_t buf[64];
        EXPECT_EQ(d.port.setup(0, kGetDescriptor), Handshake::None);
        EXPECT_EQ(d.port.in(7, 5, buf, sizeof buf).hs, Handshake::None);
        EXPECT_EQ(d.port.address(), 7u);
        d.port.bus_reset(Speed::High);   // a reset forgets the address
        EXPECT_EQ(d.port.address(), 0u);
    });
}

TEST(UsbControllerModel, ViewportReadsBackTheByteWrittenAndAHeldOneStaysBusy) {
    irqtest::run([] {
        irqtest::setup_chip();
        const uint32_t vp = SIM_USB_CTRL_BASE + SIM_USB_CTRL_VIEWPORT;
        out_dword(vp, SIM_USB_VIEWPORT_BUSY | SIM_USB_VIEWPORT_WRITE | 0x81u << 16 | 0x5A);
        EXPECT_EQ(in_dword(vp) & SIM_USB_VIEWPORT_BUSY, 0u);
        out_dword(vp, SIM_USB_VIEWPORT_BUSY | 0x81u << 16);
        EXPECT_EQ(in_dword(vp) >> 8 & 0xFFu, 0x5Au);
        EXPECT_EQ(sim_chip_usb_phy().phy_reg(0x81), 0x5A);
        sim_chip_usb_phy().hold_viewport(true);
        out_dword(vp, SIM_USB_VIEWPORT_BUSY | 0x81u << 16);
        EXPECT_NE(in_dword(vp) & SIM_USB_VIEWPORT_BUSY, 0u);
        // The block's reset clears its registers and itself.
        out_dword(SIM_USB_CTRL_BASE + 0x9C, 0x1234);
        out_dword(SIM_USB_CTRL_BASE + SIM_USB_CTRL_COMMAND, SIM_USB_CTRL_COMMAND_RESET);
        EXPECT_EQ(in_dword(SIM_USB_CTRL_BASE + 0x9C), 0u);
        EXPECT_EQ(in_dword(SIM_USB_CTRL_BASE + SIM_USB_CTRL_COMMAND), 0u);
    });
}

TEST(UsbControllerModelDeathTest, UnalignedRegisterAccessIsABusError) {
    EXPECT_EXIT(irqtest::run([] {
                    irqtest::setup_chip();
                    in_dword(SIM_USB_BASE + SIM_USB_DCTL + 2);
                }),
                testing::ExitedWithCode(SIM_EXIT_BUS_ERROR), "bus error at 0x01a0c706");
}

}  // namespace
