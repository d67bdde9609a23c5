// The USB BAM's consumer pipe in front of the controller's data-buffer
// manager: what a producer on the trace BAM puts into a BAM-to-BAM pair
// (laid out as the trace port's connection, in the USB pipe memory) reaches
// the simulated host on the bulk IN endpoint of an infinite transfer, in
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "bam.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "usb_stack_testing.h"

namespace {


// The trace sink's end of its BAM pipe: bytes waiting to go out.
class Source : public SimBamPeripheral {
public:
    void put(const std::vector<uint8_t> &b) {
        std::lock_guard<std::mutex> g(mu_);
        bytes_.insert(bytes_.end(), b.begin(), b.end());
    }
    uint32_t bam_offer(uint32_t, uint8_t *data, uint32_t len, bool *end) override {
        std::lock_guard<std::mutex> g(mu_);
        *end = false;
        const uint32_t n = std::min<uint32_t>(len, uint32_t(bytes_.size() - at_));
        if (n != 0) std::memcpy(data, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::mutex mu_;
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

constexpr uint32_t kUsbBam = 0x01B04000u, kTraceBam = 0x06064000u;
// The pipe memory: the data FIFO (0x600 bytes), then the descriptor ring.
constexpr uint32_t kDataFifo = 0x08627800u, kDescFifo = 0x08627E00u;

bam_pipe_config pair_config(uint8_t dir, uint32_t peer) {
    bam_pipe_config c{};
    c.dir = dir;
    c.mode = BAM_MODE_BAM2BAM;
    c.desc_base_pa = kDescFifo;
    c.desc_size = 0x200;
    c.data_base_pa = kDataFifo;
    c.data_size = 0x600;
    c.peer_base_pa = peer;
    c.peer_pipe_num = 0;
    c.evt_thresh = 16;
    return c;
}

TEST(UdcDbm, TraceBytesReachTheHostOnTheInfiniteTransfersBulkIn) {
    usb_test::function(0).spec = {{CORE_XFER_BULK, true, 0}};
    usb_test::Params p(1);
    usb_test::run(p, [](usb_test::Stack &s) {
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        uint8_t in = 0;
        for (const auto &[addr, ep] : e.endpoints)
            if (ep.type == 2 && (addr & 0x80)) in = addr;
        ASSERT_NE(in, 0);
        static Source source;
        ASSERT_EQ(s.locked([&] {
            if (bam_drv_init() != BAM_SUCCESS) return -1;
            const bam_config usb_cfg = {kUsbBam, 0, 175, 6, 0x3601, 0, 0};
            bam_handle usb = bam_init(&usb_cfg, nullptr);
            if (usb == nullptr) return -1;
            // The controller side: DBM endpoint 0 drains the consumer pipe
            // into the bulk IN endpoint's infinite transfer.
            core_pipe *pipe = usb_test::function(0).pipe(0);
            const core_bam_pipe_params consumer = {0, pipe, 0, 0, 0, 0};
            if (core_set_bam_pipe_params_for_dbm(s.core(), nullptr, &consumer) != 0 || core_dbm_init(s.core()) != 0 ||
                core_dbm_ep_init(s.core(), 0) != 0)
                return -2;
            core_request *req = core_request_alloc(0, nullptr);
            req->hw_accel = 1;
            req->complete = [](core_request *r) { core_request_free(r); };
            if (core_send_data(s.core(), pipe, req) != 0) return -3;
            // The BAM-to-BAM pair: the trace BAM's producer, the USB BAM's
            // consumer pipe 0, on the connection's FIFOs.
            const bam_pipe_config producer = pair_config(BAM_DIR_PRODUCER, kUsbBam);
            if (bam_trace_init() != BAM_SUCCESS || bam_trace_pipe_init(&producer) != BAM_SUCCESS) return -4;
            const bam_pipe_config consumer_cfg = pair_config(BAM_DIR_CONSUMER, kTraceBam);
            bam_pipe_handle c = bam_pipe_init(usb, 0, &consumer_cfg, nullptr);
            if (c == nullptr || bam_pipe_enable(c) != BAM_SUCCESS || bam_trace_pipe_enable() != BAM_SUCCESS) return -5;
            return 0;
        }), 0);
        SimBam *trace = sim_chip_bam(SIM_BAM_TRACE_BASE);
        ASSERT_NE(trace, nullptr);
        trace->attach(0, &source);
        std::vector<uint8_t> sent(5000);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 256);
        source.put(sent);
        trace->kick();
        EXPECT_EQ(s.host().bulk_in_until(in, sent.size(), 512, 20000, 200, [trace] { trace->kick(); }), sent);
        trace->attach(0, nullptr);
    });
}

}  // namespace
