// Pipes moving data through the chip's BAM models: bulk transfers, rings,
// command descriptors, polling, BAM-to-BAM pairs and pipe errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam.h"
#include "bam_testing.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "zvrt.h"

using bam_testing::ChipBuffer;
using bam_testing::Recorder;
using bam_testing::system_pipe;

namespace {

// i * 131 repeats its low byte every 256 bytes, so the XOR with i >> 8 gives each 256-byte page of
// the 64 KB buffer its own contents. With seed 5, byte 0 is 5 and byte 256 is 5 ^ 1 = 4, so
// swapped or repeated pages do not compare equal.
std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131u + seed) ^ (i >> 8));
    return v;
}

// A consumer pipe on a block with an interrupt: 64 KB in, the sink sees it
// all; the callback reports the transfer once.
void bulk_case(uint32_t base, uint32_t irq, uint32_t pipe_num, Recorder &rec, SimBamByteSink &sink) {
    SimBam *model = sim_chip_bam(base);
    ASSERT_NE(model, nullptr);
    model->attach(pipe_num, &sink);
    const bam_config cfg = {base, 0, irq, 0, 0x100, 0, 0};
    // The device and the pipe share one recorder, so a stray device event would also spoil the
    // callers' check for a single event.
    bam_callback cb = rec.cb();
    bam_handle h = bam_init(&cfg, &cb);
    ASSERT_NE(h, nullptr);
    ChipBuffer ring(8 * 8), data(0x10000);
    const std::vector<uint8_t> bytes = pattern(0x10000, 5);
    memcpy(data.data(), bytes.data(), bytes.size());
    // Both events are enabled, yet a single callback is expected, because the transfer asks for
    // end of transfer and sets no interrupt flag for the pieces in between.
    const bam_pipe_config pc = system_pipe(ring, BAM_DIR_CONSUMER, BAM_O_EOT | BAM_O_DESC_DONE);
    bam_pipe_handle pipe = bam_pipe_init(h, pipe_num, &pc, &cb);
    ASSERT_NE(pipe, nullptr);
    // Drops whatever opening the pipe left in the logs, so the counts below belong to the bulk
    // transfer alone.
    model->clear_logs();

    // A descriptor carries at most 0x7FFF bytes. 65536 bytes therefore split into 32767 + 32767 +
    // 2, and the third piece starts at offset 65534, which is 0xFFFE.
    ASSERT_EQ(bam_pipe_bulktransfer(pipe, data.pa(), 0x10000, BAM_IOVEC_FLAG_EOT, &rec), BAM_SUCCESS);

    const std::vector<SimBam::Descriptor> descs = model->descriptor_log();
    ASSERT_EQ(descs.size(), 3u);
    EXPECT_EQ(descs[0].size, 0x7FFFu);
    EXPECT_EQ(descs[1].size, 0x7FFFu);
    EXPECT_EQ(descs[2].size, 2u);
    EXPECT_EQ(descs[0].address, data.pa());
    EXPECT_EQ(descs[2].address, data.pa() + 0xFFFE);
    EXPECT_EQ(descs[0].flags, 0u);
    EXPECT_EQ(descs[2].flags, 0x40u);  // end of transfer on the last only
    // The three descriptors are announced together by one doorbell and not one at a time.
    EXPECT_EQ(model->doorbells(pipe_num), 1u);
    EXPECT_EQ(sink.bytes(), bytes);
    EXPECT_EQ(sink.transfers(), 1u);
    EXPECT_EQ(bam_pipe_isempty(pipe), 1u);
    // An idle ring of eight slots reports seven free, since one slot is kept unused.
    EXPECT_EQ(bam_pipe_getfreecount(pipe), 7u);
    EXPECT_EQ(bam_pipe_deinit(pipe), BAM_SUCCESS);
    EXPECT_EQ(bam_deinit(h, 1), BAM_SUCCESS);
}

TEST(BamTransfer, A64KiBBulkTransferTakesThreeDescriptorsOneDoorbellAndOneEndOfTransferEvent) {
    bam_testing::run([] {
        Recorder rec;
        SimBamByteSink sink;
        bulk_case(SIM_BAM_USB_BASE, SIM_BAM_USB_IRQ, 1, rec, sink);
        ASSERT_EQ(rec.seen.size(), 1u);
        const bam_result &r = rec.seen[0].result;
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_EOT));
        EXPECT_EQ(r.cb_data, &rec);
        EXPECT_EQ(r.data.xfer.xfer_user_data, &rec);
        // accum_size adds up the three descriptors, while flags_size describes the last one alone:
        // flag byte 0x40 at the top and size 2 at the bottom.
        EXPECT_EQ(r.data.xfer.accum_size, 0x10000u);
        EXPECT_EQ(r.data.xfer.flags_size, 0x40000002u);
        EXPECT_TRUE(rec.seen[0].in_interrupt);
    });
}

TEST(BamTransfer, OnATargetWithDeferredInterruptsTheCallbackRunsInADeferredRoutine) {
    bam_testing::run([] {
        Recorder rec;
        SimBamByteSink sink;
        // The helper has closed the pipe and the device by the time it returns, so the deferred
        // callback must have run before the checks below.
        bulk_case(SIM_BAM_SERIAL_BASE, SIM_BAM_SERIAL_IRQ, 5, rec, sink);
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].result.event, uint32_t(BAM_EVENT_EOT));
        EXPECT_EQ(rec.seen[0].result.data.xfer.xfer_user_data, &rec);
        EXPECT_FALSE(rec.seen[0].in_interrupt);
        // rfind with position 0 can match at the very start only, so this tests for a prefix and
        // leaves the rest of the thread's name open.
        EXPECT_EQ(rec.seen[0].thread.rfind("DSR_ISR", 0), 0u) << rec.seen[0].thread;
    });
}

TEST(BamTransfer, AnEightDescriptorRingHoldsSevenOutstandingAndRefusesTheEighth) {
    bam_testing::run([] {
        // Nothing sits behind the pipe: descriptors stay outstanding.
        const bam_config cfg = {SIM_BAM_TRACE_BASE, 0, 0, 0, 0x100, 0, 0};
        bam_handle h = bam_init(&cfg, nullptr);
        ASSERT_NE(h, nullptr);
        ChipBuffer ring(8 * 8), data(256);
        const bam_pipe_config pc = system_pipe(ring, BAM_DIR_CONSUMER, 0);
        bam_pipe_handle pipe = bam_pipe_init(h, 0, &pc, nullptr);
        ASSERT_NE(pipe, nullptr);
        std::vector<uint32_t> free_counts;
        // The count is read before each transfer and once after the loop, which gives the eight
        // values from 7 down to 0.
        for (uint32_t i = 0; i < 7; ++i) {
            free_counts.push_back(bam_pipe_getfreecount(pipe));
            ASSERT_EQ(bam_pipe_transfer(pipe, data.pa() + 16 * i, 16, 0, nullptr), BAM_SUCCESS) << i;
        }
        free_counts.push_back(bam_pipe_getfreecount(pipe));
        EXPECT_EQ(free_counts, (std::vector<uint32_t>{7, 6, 5, 4, 3, 2, 1, 0}));
        // The buffer has room for this eighth piece at offset 112, so the refusal comes from the
        // ring. The exact error code is left open, and the log line names the cause.
        EXPECT_NE(bam_pipe_transfer(pipe, data.pa() + 112, 16, 0, nullptr), BAM_SUCCESS);
        EXPECT_TRUE(bam_testing::logged("bam_pipe_transfer: BAM out of descriptors"));
        EXPECT_EQ(bam_pipe_isempty(pipe), 0u);
        // Split transfers are refused whole when the ring has no room.
        EXPECT_EQ(bam_pipe_bulktransfer(pipe, data.pa(), 16, 0, nullptr), BAM_NO_DESCRIPTORS);
        bam_pipe_deinit(pipe);
        bam_deinit(h, 0);
    });
}

TEST(BamTransfer, ACommandDescriptorMustFollowACommandOrNoWaitDescriptor) {
    bam_testing::run([] {
        const bam_config cfg = {SIM_BAM_TRACE_BASE, 0, 0, 0, 0x100, 0, 0};
        bam_handle h = bam_init(&cfg, nullptr);
        ASSERT_NE(h, nullptr);
        ChipBuffer ring(16 * 8), data(64), elements(32);
        // One valid 16-byte element is enough, because no model is attached to this pipe and the
        // test is about which descriptors are accepted.
        bam_fill_cmd_element(reinterpret_cast<bam_cmd_element *>(elements.data()), 0, 0x10, BAM_CE_CMD_WRITE, 1, 0, ~0u);
        const bam_pipe_config pc = system_pipe(ring, BAM_DIR_CONSUMER, 0);
        bam_pipe_handle pipe = bam_pipe_init(h, 1, &pc, nullptr);
        ASSERT_NE(pipe, nullptr);
        struct Case {
            uint32_t flags;
            bool accepted;
        } const cases[] = {
            {BAM_IOVEC_FLAG_CMD, true},                          // first on the ring
            {0, true},                                           // plain data
            {BAM_IOVEC_FLAG_CMD, false},                         // after plain data
            {BAM_IOVEC_FLAG_NWD, false},                         // no-wait without EOT or command
            {BAM_IOVEC_FLAG_NWD | BAM_IOVEC_FLAG_EOT, true},
            {BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_EOT, false},    // commands carry no EOT
            {BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_IMM, false},
            {BAM_IOVEC_FLAG_CMD, true},                          // after a no-wait descriptor
            {BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_NWD, true},
        };
        // The order of the table matters, because the cases share one ring. A refused descriptor
        // must leave no trace: the eighth case is accepted because the last descriptor accepted
        // was the no-wait one in the fifth, with two refusals between them. Five are accepted in
        // all, so the sixteen slots never run out.
        for (const Case &c : cases) {
            const bool cmd = (c.flags & BAM_IOVEC_FLAG_CMD) != 0;
            EXPECT_EQ(bam_pipe_transfer(pipe, cmd ? elements.pa() : data.pa(), 16, c.flags, nullptr) == BAM_SUCCESS,
                      c.accepted)
                << std::hex << c.flags;
        }
        // Sixteen bytes would fit one descriptor and the previous one was a command, so the
        // command flag itself is what a bulk transfer refuses.
        EXPECT_EQ(bam_pipe_bulktransfer(pipe, elements.pa(), 16, BAM_IOVEC_FLAG_CMD, nullptr), BAM_FAILED);
        bam_pipe_deinit(pipe);
        bam_deinit(h, 0);
    });
}

TEST(BamTransfer, ACommandDescriptorRunsItsElementsOnThePeripheralsRegisters) {
    bam_testing::run([] {
        SimBam *model = sim_chip_bam(SIM_BAM_NAND_BASE);
        SimBamRegisterWindow window;
        window.set(0x30104, 0x12345678);
        window.set(0x30108, 0xCAFEF00D);
        model->attach(2, &window);
        const bam_config cfg = {SIM_BAM_NAND_BASE, SIM_BAM_NAND_BASE, 0, 12, 512, 0, 0};
        bam_handle h = bam_init(&cfg, nullptr);
        ASSERT_NE(h, nullptr);
        Recorder rec;
        bam_callback cb = rec.cb();
        ChipBuffer ring(22 * 8), elements(3 * 16), result(16);
        // The fill shows afterwards which bytes of the result buffer the read command touched.
        memset(result.data(), 0xEE, 16);
        auto *ce = reinterpret_cast<bam_cmd_element *>(elements.data());
        bam_fill_cmd_element(ce, 0, 0x07930100u, BAM_CE_CMD_WRITE, 0xA5A5A5A5, 0, ~0u);  // address keeps 24 bits
        // The mask covers the low half, so 0x12345678 should become 0x1234BEEF and keep its upper
        // 16 bits.
        bam_fill_cmd_element(ce, 1, 0x30104, BAM_CE_CMD_WRITE, 0x0000BEEF, 0, 0x0000FFFF);
        // For a read, the data argument is the physical address that receives the value. The
        // offset of 4 puts it in word 1 of the result buffer.
        bam_fill_cmd_element(ce, 2, 0x30108, BAM_CE_CMD_READ, result.pa() + 4, 0, 0);
        EXPECT_EQ(elements.word(0), 0x00930100u);
        // An element is four words long, so word 8 opens the third one. Its top byte 0x01 marks a
        // read and the rest is the register address 0x030108.
        EXPECT_EQ(elements.word(8), 0x01030108u);
        EXPECT_EQ(elements.word(10), 0u);
        const bam_pipe_config pc = system_pipe(ring, BAM_DIR_CONSUMER, BAM_O_DESC_DONE);
        bam_pipe_handle pipe = bam_pipe_init(h, 2, &pc, &cb);
        ASSERT_NE(pipe, nullptr);
        bam_result r{};
        // Having nothing to report is not an error: poll returns success, and the EMPTY event
        // carries the answer.
        ASSERT_EQ(bam_pipe_poll(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_EMPTY));

        // The peripheral is busy: the no-wait descriptor holds the pipe.
        window.set_busy(true);
        // 48 bytes are the three 16-byte elements, run by a single descriptor. The user value 7 is
        // a marker to be found again in the result.
        ASSERT_EQ(bam_pipe_transfer(pipe, elements.pa(), 48,
                                    BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_NWD | BAM_IOVEC_FLAG_INT,
                                    reinterpret_cast<void *>(uintptr_t(7))),
                  BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_poll(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_EMPTY));
        EXPECT_EQ(bam_pipe_isempty(pipe), 0u);
        window.set_busy(false);
        // No doorbell follows the change of the busy state, so the model has to be told to look at
        // the pipe again.
        model->kick();

        ASSERT_EQ(bam_pipe_poll(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_DESC_DONE));
        EXPECT_EQ(r.data.xfer.xfer_user_data, reinterpret_cast<void *>(uintptr_t(7)));
        EXPECT_EQ(r.data.xfer.desc_pa, elements.pa());
        // The first poll took the finished descriptor off, so the same completion is not reported
        // twice.
        ASSERT_EQ(bam_pipe_poll(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_EMPTY));
        EXPECT_TRUE(rec.seen.empty());  // a polled pipe calls nobody

        const auto writes = window.writes();
        // The third element is a read and is not listed among the writes.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0], std::make_pair(0x930100u, 0xA5A5A5A5u));
        EXPECT_EQ(window.get(0x30104), 0x1234BEEFu);  // only the masked half changed
        EXPECT_EQ(result.word(1), 0xCAFEF00Du);
        // Words 0 and 2 on either side keep their fill, so the read stored exactly four bytes.
        EXPECT_EQ(result.word(0), 0xEEEEEEEEu);
        EXPECT_EQ(result.word(2), 0xEEEEEEEEu);
        EXPECT_EQ(bam_pipe_isempty(pipe), 1u);

        // Without a result record, the callback is called for each.
        ASSERT_EQ(bam_pipe_transfer(pipe, elements.pa(), 48, BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_INT, nullptr),
                  BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_transfer(pipe, elements.pa(), 48, BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_INT, &rec),
                  BAM_SUCCESS);
        // One poll without a result record drains both finished descriptors through the callback,
        // whereas a poll with a record hands back one at a time.
        ASSERT_EQ(bam_pipe_poll(pipe, nullptr), BAM_SUCCESS);
        ASSERT_EQ(rec.seen.size(), 2u);
        EXPECT_EQ(rec.seen[1].result.data.xfer.xfer_user_data, &rec);
        bam_pipe_deinit(pipe);
        bam_deinit(h, 0);
    });
}

TEST(BamTransfer, AProducerPipeFillsBuffersAndEndsADescriptorAtTheEndOfATransfer) {
    bam_testing::run([] {
        SimBam *model = sim_chip_bam(SIM_BAM_TRACE_BASE);
        SimBamByteSource source;
        model->attach(1, &source);
        const bam_config cfg = {SIM_BAM_TRACE_BASE, 0, 0, 0, 0x100, 0, 0};
        bam_handle h = bam_init(&cfg, nullptr);
        ASSERT_NE(h, nullptr);
        ChipBuffer ring(8 * 8), buf(1024);
        const bam_pipe_config pc = system_pipe(ring, BAM_DIR_PRODUCER, 0);
        bam_pipe_handle pipe = bam_pipe_init(h, 1, &pc, nullptr);
        ASSERT_NE(pipe, nullptr);
        // The two 512-byte buffers lie next to each other, so the received bytes can later be
        // compared as one block.
        ASSERT_EQ(bam_pipe_transfer(pipe, buf.pa(), 512, BAM_IOVEC_FLAG_INT, nullptr), BAM_SUCCESS);
        ASSERT_EQ(bam_pipe_transfer(pipe, buf.pa() + 512, 512, BAM_IOVEC_FLAG_INT, nullptr), BAM_SUCCESS);
        // 700 bytes fill the first buffer and leave 700 - 512 = 188 for the second, which
        // therefore ends early.
        const std::vector<uint8_t> bytes = pattern(700, 9);
        source.push(bytes);
        // The descriptors were queued while the source was still empty, so the model needs a kick
        // to notice the new bytes.
        model->kick();
        bam_result r{};
        ASSERT_EQ(bam_pipe_poll(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_DESC_DONE));
        // For a producer the size in the result is the number of bytes received: 512 here and 188
        // for the second descriptor, although both were queued with 512.
        EXPECT_EQ(r.data.xfer.flags_size & 0xFFFFu, 512u);
        ASSERT_EQ(bam_pipe_poll(pipe, &r), BAM_SUCCESS);
        EXPECT_EQ(r.event, uint32_t(BAM_EVENT_EOT));  // the engine marks where the transfer ended
        EXPECT_EQ(r.data.xfer.flags_size & 0xFFFFu, 188u);
        EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + 700), bytes);
        bam_pipe_deinit(pipe);
        bam_deinit(h, 0);
    });
}

}  // namespace
