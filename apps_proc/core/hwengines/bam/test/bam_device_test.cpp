// Devices and their clients, BAM-to-BAM pairs, errors, the core dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam.h"
#include "bam_testing.h"
#include "sim_bam.h"
#include "sim_chip.h"

using bam_testing::ChipBuffer;
using Events = bam_testing::Recorder;

namespace {

// A producer on the USB block feeding a consumer on the data-path block,
// with a ring of eight and a data FIFO of 1 KB between them.
struct Pair {
    // A descriptor takes 8 bytes, so 64 bytes make the eight slots. Both pipes are given this one
    // ring and this one FIFO, which is how the bytes get from one block to the other.
    ChipBuffer ring{8 * 8};
    ChipBuffer fifo{1024};
    bam_handle usb = nullptr, mux = nullptr;
    bam_pipe_handle producer = nullptr, consumer = nullptr;
    // Both devices and both pipes report here, so an empty record means that neither side raised
    // an event.
    Events events;

    // The two ends differ just in direction and in the peer they name. Bit 3 is the single pipe
    // event asked for, so ordinary data movement should record nothing.
    bam_pipe_config config(uint8_t dir, uint32_t peer_base, uint32_t peer_pipe) {
        bam_pipe_config c{};
        c.dir = dir;
        c.mode = BAM_MODE_BAM2BAM;
        c.desc_base_va = ring.data();
        c.desc_base_pa = ring.pa();
        c.desc_size = ring.size();
        c.data_base_va = fifo.data();
        c.data_base_pa = fifo.pa();
        c.data_size = fifo.size();
        c.peer_base_pa = peer_base;
        c.peer_pipe_num = peer_pipe;
        c.options = BAM_O_PIPE_BIT3;
        return c;
    }

    // The peers must name each other: pipe 1 of mux points at pipe 0 of usb, and pipe 0 of usb
    // points back at pipe 1 of mux. A failed ASSERT here leaves this function but not the test
    // that called it.
    void open() {
        const bam_config usb_cfg = {SIM_BAM_USB_BASE, 0, SIM_BAM_USB_IRQ, 0, 0x100, 0, 0};
        const bam_config mux_cfg = {SIM_BAM_MUX_BASE, 0, SIM_BAM_MUX_IRQ, 0, 0x100, 0, 0};
        bam_callback cb = events.cb();
        usb = bam_init(&usb_cfg, &cb);
        mux = bam_init(&mux_cfg, &cb);
        ASSERT_NE(usb, nullptr);
        ASSERT_NE(mux, nullptr);
        bam_pipe_config cc = config(BAM_DIR_CONSUMER, SIM_BAM_USB_BASE, 0);
        bam_pipe_config pc = config(BAM_DIR_PRODUCER, SIM_BAM_MUX_BASE, 1);
        consumer = bam_pipe_init(mux, 1, &cc, &cb);
        producer = bam_pipe_init(usb, 0, &pc, &cb);
        ASSERT_NE(consumer, nullptr);
        ASSERT_NE(producer, nullptr);
    }

    // Pipes are released before the devices they were opened on.
    void close() {
        bam_pipe_deinit(producer);
        bam_pipe_deinit(consumer);
        bam_deinit(usb, 1);
        bam_deinit(mux, 1);
    }
};

// i * 7 repeats its low byte every 256 bytes, so the i >> 9 term adds one more for each 512 bytes
// passed. With seed 1, bytes 0 and 256 are both 1 but byte 512 is 2, so data that lands 512 bytes
// off does not compare equal.
std::vector<uint8_t> device_pattern(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7u + seed + (i >> 9));
    return v;
}

TEST(BamDevice, BamToBamMovesASourcesBytesToThePeerWithoutSoftwareDescriptors) {
    bam_testing::run([] {
        Pair pair;
        pair.open();
        SimBamByteSource source;
        SimBamByteSink sink;
        // The sink is in place before the source is attached, so the consumer has somewhere to put
        // the first bytes.
        sim_chip_bam(SIM_BAM_MUX_BASE)->attach(1, &sink);
        // More than the data FIFO and the ring hold at once: the producer
        // waits for the consumer's acknowledgements.
        const std::vector<uint8_t> a = device_pattern(3000, 1), b = device_pattern(500, 2);
        // The two pushes stay separate transfers of 3000 and 500 bytes, and the sink's transfer
        // count below checks that the boundary between them survives the trip.
        source.push(a);
        source.push(b);
        // No kick or doorbell follows, so the checks below count on this attach to set the queued
        // bytes moving.
        sim_chip_bam(SIM_BAM_USB_BASE)->attach(0, &source);

        std::vector<uint8_t> all = a;
        all.insert(all.end(), b.begin(), b.end());
        // 3500 bytes have gone through a FIFO of 1024, so its space was reused several times and
        // the order must still hold.
        EXPECT_EQ(sink.bytes(), all);
        EXPECT_EQ(sink.transfers(), 2u);
        EXPECT_EQ(source.pending(), 0u);
        EXPECT_EQ(bam_pipe_isempty(pair.producer), 1u);
        EXPECT_EQ(bam_pipe_isempty(pair.consumer), 1u);
        // Checked before the error bit is raised, so that the event found below can come from
        // nothing else.
        EXPECT_TRUE(pair.events.seen.empty());

        // A pipe error bit reaches the pipe's callback.
        sim_chip_bam(SIM_BAM_USB_BASE)->raise_pipe_status(0, 0x8);
        bam_testing::take_interrupts();
        EXPECT_EQ(pair.events.events(), std::vector<uint32_t>{BAM_EVENT_PIPE_BIT3});
        pair.close();
    });
}

TEST(BamDevice, PipeAndBamLevelStatusBitsBecomeTheirEvents) {
    bam_testing::run([] {
        Events dev_events;
        bam_callback dev_cb = dev_events.cb();
        // The mask 0x1E is 0x2 + 0x4 + 0x8 + 0x10, exactly the four bits that bam_cases raises
        // later.
        const bam_config cfg = {SIM_BAM_USB_BASE, 0, SIM_BAM_USB_IRQ, 0x1E, 0x100, 0, 0};
        bam_handle h = bam_init(&cfg, &dev_cb);
        ASSERT_NE(h, nullptr);
        ChipBuffer ring(64);
        bam_pipe_config c = bam_testing::system_pipe(ring);
        Events pipe_events;
        bam_callback pipe_cb = pipe_events.cb();
        bam_pipe_handle pipe = bam_pipe_init(h, 1, &c, &pipe_cb);
        ASSERT_NE(pipe, nullptr);
        // Starts at a value that is neither 0 nor 1, so the 0 read back must have been written by
        // the call.
        uint32_t on = 9;
        ASSERT_EQ(bam_pipe_is_irq_enabled(pipe, &on), BAM_SUCCESS);
        EXPECT_EQ(on, 0u);
        // The pipe was opened with no options and so starts without interrupts. 0xFF covers the
        // six bits in pipe_cases, which together make 0xDE.
        ASSERT_EQ(bam_pipe_setirqmode(pipe, 1, 0xFF), BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_is_irq_enabled(pipe, &on), BAM_SUCCESS);
        EXPECT_EQ(on, 1u);
        SimBam *model = sim_chip_bam(SIM_BAM_USB_BASE);
        struct Case {
            uint32_t bits;
            uint32_t event;
        } const pipe_cases[] = {{0x4, 4}, {0x2, 6}, {0x8, 3}, {0x80, 8}, {0x40, 9}, {0x10, 7}};
        // The record is emptied on each round, so the comparison also fails when one bit gives two
        // events or an event of an earlier round comes late.
        for (const Case &k : pipe_cases) {
            pipe_events.seen.clear();
            model->raise_pipe_status(1, k.bits);
            bam_testing::take_interrupts();
            EXPECT_EQ(pipe_events.events(), std::vector<uint32_t>{k.event}) << std::hex << k.bits;
        }
        // Bits 0x2 and 0x4 share event 7, so the status word is what tells a client which of the
        // two occurred.
        const Case bam_cases[] = {{0x2, 7}, {0x4, 7}, {0x10, 6}, {0x8, 10}};
        for (const Case &k : bam_cases) {
            dev_events.seen.clear();
            // Address and status change with the bit, for example 0x1234562 for 0x2 and 0x1234570
            // for 0x10. A report that kept the values of the previous round would therefore be
            // caught.
            model->raise_bam_error(k.bits, 0x1234560 + k.bits, k.bits);
            bam_testing::take_interrupts();
            // An ASSERT, because the lines after it index element 0 and must not run on an empty
            // record.
            ASSERT_EQ(dev_events.seen.size(), 1u) << std::hex << k.bits;
            EXPECT_EQ(dev_events.seen[0].result.event, k.event);
            EXPECT_EQ(dev_events.seen[0].result.data.error.address, 0x1234560 + k.bits);
            EXPECT_EQ(dev_events.seen[0].result.data.error.status, k.bits);
        }
        // A client not asking for BAM-level interrupts hears none.
        ASSERT_EQ(bam_setirqmode(h, 0, 0), BAM_SUCCESS);
        // Drops the event of the last table row, which would otherwise make the check for silence
        // fail.
        dev_events.seen.clear();
        model->raise_bam_error(0x4, 0, 0);
        bam_testing::take_interrupts();
        EXPECT_TRUE(dev_events.seen.empty());
        bam_pipe_deinit(pipe);
        bam_deinit(h, 1);
    });
}

TEST(BamDevice, ADescriptorOutsideMemoryIsABamLevelErrorNotAHostFault) {
    bam_testing::run([] {
        Events dev_events;
        bam_callback dev_cb = dev_events.cb();
        const bam_config cfg = {SIM_BAM_USB_BASE, 0, SIM_BAM_USB_IRQ, 0x4, 0x100, 0, 0};
        bam_handle h = bam_init(&cfg, &dev_cb);
        ASSERT_NE(h, nullptr);
        SimBamByteSink sink;
        sim_chip_bam(SIM_BAM_USB_BASE)->attach(0, &sink);
        ChipBuffer ring(64);
        bam_pipe_config c = bam_testing::system_pipe(ring);
        // The pipe has no callback of its own, so the error can be recorded only through the
        // device's callback.
        bam_pipe_handle pipe = bam_pipe_init(h, 0, &c, nullptr);
        ASSERT_NE(pipe, nullptr);
        // A buffer at a register block's address.
        ASSERT_EQ(bam_pipe_transfer(pipe, 0x0B000000u, 64, BAM_IOVEC_FLAG_EOT, nullptr), BAM_SUCCESS);
        // The transfer call itself returned success, because queueing the descriptor worked. The
        // bad address comes back as a device event, already recorded by the time the call returns.
        ASSERT_EQ(dev_events.seen.size(), 1u);
        EXPECT_EQ(dev_events.seen[0].result.event, uint32_t(BAM_EVENT_ERROR));
        EXPECT_EQ(dev_events.seen[0].result.data.error.address, 0x0B000000u);
        EXPECT_EQ(sink.count(), 0u);
        // The failed descriptor was not consumed, so the pipe still counts it as outstanding.
        EXPECT_EQ(bam_pipe_isempty(pipe), 0u);
        // The pipe works again once it is re-programmed.
        ChipBuffer data(64);
        ASSERT_EQ(bam_pipe_enable(pipe), BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_transfer(pipe, data.pa(), 64, BAM_IOVEC_FLAG_EOT, nullptr), BAM_SUCCESS);
        // Exactly 64 bytes means that the good buffer arrived once and that nothing was delivered
        // for the refused descriptor.
        EXPECT_EQ(sink.count(), 64u);
        bam_pipe_deinit(pipe);
        bam_deinit(h, 1);
    });
}

TEST(BamDevice, SharingClientsMustAgreeAndUnknownBasesAreRefused) {
    bam_testing::run([] {
        // The driver came up with the interrupt controller and the clock.
        EXPECT_FALSE(bam_testing::logged("bam_drv_init: interrupt controller not attached"));
        EXPECT_FALSE(bam_testing::logged("bam_drv_init: clock device not attached"));
        // The two configurations differ in one field, the threshold of 0x100 against 0x200, so
        // that difference alone causes the refusal below.
        const bam_config a = {SIM_BAM_SERIAL_BASE, 0, 0, 0, 0x100, 0, 0};
        const bam_config b = {SIM_BAM_SERIAL_BASE, 0, 0, 0, 0x200, 0, 0};
        bam_handle first = bam_init(&a, nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(bam_init(&b, nullptr), nullptr);
        EXPECT_TRUE(bam_testing::logged("bam_init: Client config doesn't match for shared device"));
        bam_handle second = bam_init(&a, nullptr);
        EXPECT_NE(second, nullptr);
        // Clients of a shared device get separate handles, and each handle is given back with its
        // own bam_deinit.
        EXPECT_NE(second, first);

        // Not sharable: the USB row.
        const bam_config usb = {SIM_BAM_USB_BASE, 0, 0, 0, 0x100, 0, 0};
        bam_handle u = bam_init(&usb, nullptr);
        ASSERT_NE(u, nullptr);
        // The configuration is identical to the accepted one, so the refusal comes from the device
        // not being sharable and not from a mismatch.
        EXPECT_EQ(bam_init(&usb, nullptr), nullptr);

        // An address 0x1000 past a known base is refused, which shows that a base near a known one
        // is not enough.
        const bam_config nowhere = {SIM_BAM_USB_BASE + 0x1000, 0, 0, 0, 0x100, 0, 0};
        EXPECT_EQ(bam_init(&nowhere, nullptr), nullptr);
        EXPECT_EQ(bam_init(nullptr, nullptr), nullptr);

        bam_info info{};
        ASSERT_EQ(bam_get_info(first, &info), BAM_SUCCESS);
        // The three buffer sizes are what a caller needs to size a core dump: 24, 268 and 120
        // bytes are 6, 67 and 30 words, the strides used in the core dump test below.
        EXPECT_EQ(info.num_pipes, 24u);
        EXPECT_EQ(info.bam_header_buffer_size, 24u);
        EXPECT_EQ(info.bam_buffer_size, 268u);
        EXPECT_EQ(info.bam_pipe_buffer_size, 120u);
        EXPECT_EQ(info.max_desc_size, 0x7FFFu);

        // Both clients must leave before the shared device is gone. After that its old threshold
        // no longer binds a newcomer.
        EXPECT_EQ(bam_deinit(second, 0), BAM_SUCCESS);
        EXPECT_EQ(bam_deinit(first, 0), BAM_SUCCESS);
        EXPECT_EQ(bam_deinit(u, 1), BAM_SUCCESS);
        // The device is gone: a new client may bring another threshold.
        bam_handle again = bam_init(&b, nullptr);
        EXPECT_NE(again, nullptr);
        bam_deinit(again, 0);
    });
}

TEST(BamDevice, AClientCannotUseTheDriverBeforeItIsUpOrAPipeTwice) {
    // Uses the plain framework runner, because bam_testing::run brings the driver up before the
    // body and the first check needs it down. The body therefore calls bam_drv_init and
    // bam_drv_deinit itself.
    dalsys_test::run([] {
        const bam_config a = {SIM_BAM_USB_BASE, 0, 0, 0, 0x100, 0, 0};
        EXPECT_EQ(bam_init(&a, nullptr), nullptr);
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        bam_handle h = bam_init(&a, nullptr);
        ASSERT_NE(h, nullptr);
        ChipBuffer ring(64);
        bam_pipe_config c = bam_testing::system_pipe(ring);
        bam_pipe_handle p = bam_pipe_init(h, 0, &c, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bam_pipe_init(h, 0, &c, nullptr), nullptr);  // in use
        EXPECT_EQ(bam_pipe_init(h, 2, &c, nullptr), nullptr);  // the block has two pipes
        bam_pipe_config bad = c;
        // 60 bytes is seven and a half descriptors, so the ring would end in the middle of one.
        bad.desc_size = 60;
        EXPECT_EQ(bam_pipe_init(h, 1, &bad, nullptr), nullptr);
        // 0x8000 is a whole number of descriptors, so here the size itself is refused and not its
        // remainder.
        bad.desc_size = 0x8000;
        EXPECT_EQ(bam_pipe_init(h, 1, &bad, nullptr), nullptr);
        bad = c;
        // ChipBuffer aligns to 32, so adding 4 gives an address that is not a multiple of the
        // 8-byte descriptor.
        bad.desc_base_va = ring.data() + 4;
        EXPECT_EQ(bam_pipe_init(h, 1, &bad, nullptr), nullptr);
        bad = c;
        // With no virtual address the ring is described by its physical address alone, which must
        // then lie in memory.
        bad.desc_base_va = nullptr;
        bad.desc_base_pa = 0x0B000000u;  // registers, not memory
        EXPECT_EQ(bam_pipe_init(h, 1, &bad, nullptr), nullptr);
        // Polled pipes cannot be put in interrupt mode on a polled device.
        EXPECT_NE(bam_pipe_setirqmode(p, 1, BAM_O_EOT), BAM_SUCCESS);
        // Pipe p is left open on purpose. The device still closes with success, and the log line
        // is the sign that a pipe was forgotten.
        EXPECT_EQ(bam_deinit(h, 1), BAM_SUCCESS);
        EXPECT_TRUE(bam_testing::logged("bam_deinit: Not all pipes were de-initialized"));
        bam_drv_deinit();
    });
}

TEST(BamDevice, ACoreDumpOneByteShortIsRefusedUntouchedAndAFullOneHoldsEveryRecord) {
    bam_testing::run([] {
        Pair pair;
        pair.open();
        // A full dump takes 24 + 2 * 268 + 2 * 120 = 800 bytes: the header, two BAM records and
        // two pipe records. The 799-byte buffer is thus one byte too small.
        ChipBuffer desc_copy(64), small(799), big(800);
        // The fill lets the loop below prove that a refused dump wrote nothing, not even a header.
        memset(small.data(), 0x5A, small.size());
        bam_dump_config dc{};
        dc.dump_buf = small.data();
        dc.dump_size = small.size();
        dc.pipe_mask = 0x1;
        dc.peer_pipe_mask = 0x1;
        EXPECT_EQ(bam_core_dump(pair.usb, &dc), BAM_INVALID_BUFSIZE);
        for (uint32_t i = 0; i < small.size(); ++i) ASSERT_EQ(small.data()[i], 0x5A) << i;
        // The buffer is still one byte short here, yet the result is BAM_FAILED and not
        // BAM_INVALID_BUFSIZE, so an empty pipe mask takes precedence over the size.
        dc.pipe_mask = 0;
        EXPECT_EQ(bam_core_dump(pair.usb, &dc), BAM_FAILED);

        dc.dump_buf = big.data();
        dc.dump_size = big.size();
        dc.pipe_mask = 0x1;
        // The copy buffer is 64 bytes, the same size as the pair's descriptor ring, so the whole
        // ring fits.
        dc.desc_copy = desc_copy.data();
        dc.desc_copy_size = desc_copy.size();
        ASSERT_EQ(bam_core_dump(pair.usb, &dc), BAM_SUCCESS);
        // Header, this BAM, the peer BAM, the pipe, its peer pipe.
        const uint32_t header[] = {0x00010102, 1, 1, 24, 268, 120};
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(big.word(i), header[i]) << i;
        // Word indexes into the dump: 6, 73, 140 and 170. The last record ends at word 200, which
        // is byte 800.
        const uint32_t own = 6, peer = own + 67, pipe = peer + 67, peer_pipe = pipe + 30;
        // The first word tells the kind of record: 1 for a BAM and 2 for a pipe, as the checks on
        // the other records show.
        EXPECT_EQ(big.word(own), 1u);
        EXPECT_EQ(big.word(own + 1), SIM_BAM_USB_BASE);
        EXPECT_EQ(big.word(own + 2) & 0x2u, 0x2u);           // control: enabled
        EXPECT_EQ(big.word(own + 3) & 0xFFu, 0x13u);          // revision
        EXPECT_EQ(big.word(own + 11), 2u);                   // pipes
        EXPECT_EQ(big.word(own + 19), 0xB0000000u);          // test bus 0
        // The test bus values fill words 19 to 66 of the record. That is 48 values, and word 66 is
        // the last of the record's 67.
        EXPECT_EQ(big.word(own + 66), 0xB000002Fu);          // test bus 47
        EXPECT_EQ(big.word(peer), 1u);
        EXPECT_EQ(big.word(peer + 1), SIM_BAM_MUX_BASE);
        EXPECT_EQ(big.word(peer + 13), 0u);                  // no EE registers of a peer
        EXPECT_EQ(big.word(pipe), 2u);
        EXPECT_EQ(big.word(pipe + 1), 0u);
        // 0x0A joins the enable bit 0x2 and the producer bit 0x8.
        EXPECT_EQ(big.word(pipe + 2) & 0x0Au, 0x0Au);         // control: enabled, producer
        EXPECT_EQ(big.word(pipe + 9), SIM_BAM_MUX_BASE + 0x13000 + 0x1000 + 0x818);  // peer destination
        // The record points at the caller's copy of the descriptors and not at the live ring.
        EXPECT_EQ(big.word(pipe + 24), desc_copy.pa());
        EXPECT_EQ(big.word(pipe + 26), 64u);
        // The records link to each other by physical address, so a word index is multiplied by 4.
        // This pipe points back to its BAM at byte 24 and across to its peer pipe at byte 680, and
        // the peer's links mirror that.
        EXPECT_EQ(big.word(pipe + 28), big.pa() + 4 * own);
        EXPECT_EQ(big.word(pipe + 29), big.pa() + 4 * peer_pipe);
        EXPECT_EQ(big.word(peer_pipe), 2u);
        EXPECT_EQ(big.word(peer_pipe + 1), 1u);
        EXPECT_EQ(big.word(peer_pipe + 28), big.pa() + 4 * peer);
        EXPECT_EQ(big.word(peer_pipe + 29), big.pa() + 4 * pipe);
        pair.close();
    });
}

TEST(BamDevice, PipeTimerAndRingQueries) {
    bam_testing::run([] {
        const bam_config cfg = {SIM_BAM_TRACE_BASE, 0, 0, 0, 0x100, 0, 0};
        bam_handle h = bam_init(&cfg, nullptr);
        ASSERT_NE(h, nullptr);
        ChipBuffer ring(64), data(64);
        const bam_pipe_config c = bam_testing::system_pipe(ring);
        bam_pipe_handle pipe = bam_pipe_init(h, 0, &c, nullptr);
        ASSERT_NE(pipe, nullptr);
        bam_result r{};
        ASSERT_EQ(bam_pipe_get_current_descriptor_info(pipe, &r), BAM_SUCCESS);
        // On an empty ring the query still succeeds, so a caller must look at the event to learn
        // that no descriptor is current.
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_INVALID));
        // No device model is attached, so this descriptor stays outstanding and can be queried.
        // The address of r serves merely as a recognisable user pointer.
        ASSERT_EQ(bam_pipe_transfer(pipe, data.pa(), 32, BAM_IOVEC_FLAG_EOT, &r), BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_get_current_descriptor_info(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_CURRENT_DESC));
        EXPECT_EQ(r.data.xfer.desc_pa, data.pa());
        EXPECT_EQ(r.data.xfer.xfer_user_data, &r);
        EXPECT_EQ(bam_pipe_wait_idle(pipe), BAM_FAILED);  // nothing behind the pipe

        const bam_timer_ctrl reset = {BAM_TIMER_OP_RESET, 0, 0}, read = {BAM_TIMER_OP_READ, 0, 0},
                             bad = {3, 0, 0}, set = {BAM_TIMER_OP_CONFIG, 0, 5};
        // Starts at 99 so that the 0 expected after the reset must come from the call.
        uint32_t value = 99;
        ASSERT_EQ(bam_pipe_timerctrl(pipe, &set, &value), BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_timerctrl(pipe, &reset, &value), BAM_SUCCESS);
        EXPECT_EQ(value, 0u);
        zvrt_sleep(ZVRT_XO_PER_TICK);  // 10 ms: 100 steps of 100 us
        ASSERT_EQ(bam_pipe_timerctrl(pipe, &read, &value), BAM_SUCCESS);
        EXPECT_EQ(value, 100u);
        // Operation 3 is refused with BAM_FAILED although the pipe and the value pointer are the
        // same as in the calls that worked.
        EXPECT_EQ(bam_pipe_timerctrl(pipe, &bad, &value), BAM_FAILED);
        bam_pipe_deinit(pipe);
        bam_deinit(h, 0);
    });
}

}  // namespace
