// The UART's transfer-engine layers on the chip's serial BAM, with byte
// sources and sinks standing at the pipes' peripheral ends: bytes both ways,
// the refused descriptor, sticky pipe errors, cancels, the idle wait and
// device-level errors.
#include "uart_dma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bam.h"
#include "memheap.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "uart_os.h"
#include "uart_test_chip.h"

namespace {

// The main UART's section: in the configuration of transfer-engine mode its
// pipes are named as the layer reads them.
constexpr dal_device_id kDevice = 0x2001001;
constexpr uint32_t kRxPipe = SIM_UART_BAM_RX_PIPE(1), kTxPipe = SIM_UART_BAM_TX_PIPE(1);

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131u + seed) ^ (i >> 8));
    return v;
}

// Memory of the chip for a transfer's buffer.
class ChipBuffer {
public:
    explicit ChipBuffer(uint32_t size) : raw_(static_cast<uint8_t *>(sys_malloc(size + 32))) {
        data_ = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw_) + 31) & ~uintptr_t(31));
    }
    ~ChipBuffer() { sys_free(raw_); }
    ChipBuffer(const ChipBuffer &) = delete;
    ChipBuffer &operator=(const ChipBuffer &) = delete;
    uint8_t *data() const { return data_; }
    uint32_t pa() const { return sim_virt_to_phys(data_); }

private:
    uint8_t *raw_;
    uint8_t *data_;
};

// The device driver's side: counts completions, wakes the test.
struct Driver {
    int rx_done = 0, tx_done = 0;
    uart_os_event *event = uart_os_event_create();
    ~Driver() { uart_os_event_destroy(event); }
    static void on_rx(void *ctx) {
        auto *d = static_cast<Driver *>(ctx);
        ++d->rx_done;
        uart_os_event_set(d->event);
    }
    static void on_tx(void *ctx) {
        auto *d = static_cast<Driver *>(ctx);
        ++d->tx_done;
        uart_os_event_set(d->event);
    }
    // Waits up to a second for count to reach n.
    bool wait(const int &count, int n) {
        for (int i = 0; i < 100 && count < n; ++i) {
            uart_os_event_clear(event);
            if (count >= n) break;
            uart_os_event_wait(event, 10);
        }
        return count >= n;
    }
    uart_dma_config config() {
        return uart_dma_config{kDevice, SIM_UART_BASE(1) + SIM_UART_RF, SIM_UART_BASE(1) + SIM_UART_TF,
                               on_rx, on_tx, this};
    }
};

// Runs body on the UART test chip in transfer-engine mode; the test's byte
// sources and sinks stand at the pipes' peripheral ends in place of the
// UART's FIFO windows.
template <typename F>
void with_bam(F body) {
    uart_test::run([&] {
        uart_test::with_transfer_engine([&] {
            SimBam *bam = sim_chip_bam(SIM_BAM_SERIAL_BASE);
            ASSERT_NE(bam, nullptr);
            body(*bam);
            bam->attach(kRxPipe, nullptr);
            bam->attach(kTxPipe, nullptr);
        });
    });
}

// Runs body with a DMA object open on the test device.
template <typename F>
void with_dma(F body) {
    with_bam([&](SimBam &bam) {
        Driver drv;
        const uart_dma_config cfg = drv.config();
        uart_dma_handle h = dma_init(&cfg);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(dma_open(h), 1u);
        body(bam, h, drv);
        dma_deinit(h);
    });
}

TEST(UartDma, BytesReceivedAndTransmittedAreThoseThePeripheralEndsOfferedAndTook) {
    with_dma([](SimBam &bam, uart_dma_handle h, Driver &drv) {
        SimBamByteSource source;
        SimBamByteSink sink;
        bam.attach(kRxPipe, &source);
        bam.attach(kTxPipe, &sink);

        ChipBuffer rx(2048), tx(3000);
        const std::vector<uint8_t> in = pattern(1500, 7), out = pattern(3000, 11);
        uart_dma_desc rd{rx.pa(), 2048, 0, 0, 0};
        ASSERT_EQ(dma_receive(h, &rd), 1u);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_TRANSFER);
        EXPECT_EQ(dma_receive(h, &rd), 0u);   // one transfer at a time
        source.push(in);
        bam.kick();
        ASSERT_TRUE(drv.wait(drv.rx_done, 1));
        EXPECT_EQ(rd.done, 1u);
        EXPECT_EQ(rd.error, 0u);
        ASSERT_EQ(rd.transferred, in.size());
        EXPECT_EQ(std::vector<uint8_t>(rx.data(), rx.data() + in.size()), in);
        dma_rx_intr_done(h);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_IDLE);

        std::memcpy(tx.data(), out.data(), out.size());
        uart_dma_desc td{tx.pa(), uint32_t(out.size()), 0, 0, 0};
        ASSERT_EQ(dma_transmit(h, &td), 1u);
        ASSERT_TRUE(drv.wait(drv.tx_done, 1));
        EXPECT_EQ(td.done, 1u);
        EXPECT_EQ(td.error, 0u);
        EXPECT_EQ(td.transferred, out.size());
        EXPECT_EQ(sink.bytes(), out);
        EXPECT_EQ(sink.transfers(), 1u);
        dma_tx_intr_done(h);
        EXPECT_EQ(dma_tx_state(h), UART_DMA_IDLE);
        EXPECT_EQ(drv.rx_done, 1);
    });
}

TEST(UartDma, ADescriptorOf0x10000BytesIsRefusedAnd0xFFFFIsTaken) {
    with_dma([](SimBam &bam, uart_dma_handle h, Driver &drv) {
        SimBamByteSink sink;
        bam.attach(kTxPipe, &sink);
        ChipBuffer buf(0x10000);
        uart_dma_desc big{buf.pa(), 0x10000, 0, 0, 0};
        EXPECT_EQ(dma_transmit(h, &big), 0u);
        EXPECT_EQ(dma_tx_state(h), UART_DMA_IDLE);
        EXPECT_EQ(dma_receive(h, &big), 0u);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_IDLE);
        uart_dma_desc most{buf.pa(), 0xFFFF, 0, 0, 0};
        ASSERT_EQ(dma_transmit(h, &most), 1u);
        ASSERT_TRUE(drv.wait(drv.tx_done, 1));
        EXPECT_EQ(most.transferred, 0xFFFFu);
        EXPECT_EQ(sink.count(), 0xFFFFu);
    });
}

TEST(UartDma, APipeErrorIsStickyAndLeavesTheOtherPipeWorking) {
    with_dma([](SimBam &bam, uart_dma_handle h, Driver &drv) {
        SimBamByteSource source;
        SimBamByteSink sink;
        bam.attach(kRxPipe, &source);
        bam.attach(kTxPipe, &sink);
        ChipBuffer buf(2048);
        uart_dma_desc rd{buf.pa(), 2048, 0, 0, 0};
        ASSERT_EQ(dma_receive(h, &rd), 1u);
        bam.raise_pipe_status(kRxPipe, 0x10);
        uart_test::wait_ms(1);   // the interrupt is taken
        ASSERT_TRUE(drv.wait(drv.rx_done, 1));
        EXPECT_EQ(rd.done, 1u);
        EXPECT_EQ(rd.error, 1u);
        EXPECT_EQ(rd.transferred, 0u);
        dma_rx_intr_done(h);

        // Refused from now on; the transmit pipe is not touched.
        EXPECT_EQ(dma_receive(h, &rd), 0u);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_IDLE);
        uart_dma_desc td{buf.pa(), 16, 0, 0, 0};
        ASSERT_EQ(dma_transmit(h, &td), 1u);
        ASSERT_TRUE(drv.wait(drv.tx_done, 1));
        EXPECT_EQ(td.error, 0u);

        // Data offered now reaches nothing.
        source.push(pattern(10, 1));
        bam.kick();
        uart_test::wait_ms(20);
        EXPECT_EQ(drv.rx_done, 1);
    });
}

// Whichever comes first, the cancel or the data, the driver hears of the
// transfer once.
struct CancelCase {
    const char *name;
    bool data_first;
};

class UartDmaCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(UartDmaCancel, TheCallbackRunsOnce) {
    const bool data_first = GetParam().data_first;
    with_bam([data_first](SimBam &bam) {
        Driver drv;
        SimBamByteSource source;
        bam.attach(kRxPipe, &source);
        tal_dma_handle tal = nullptr;
        const tal_dma_config cfg{kDevice, Driver::on_rx, Driver::on_tx, &drv};
        ASSERT_EQ(tal_dma_open(&cfg, &tal), 0);
        ChipBuffer buf(2048);
        uart_dma_desc rd{buf.pa(), 2048, 0, 0, 0};
        ASSERT_EQ(tal_dma_rx_transfer(tal, &rd), 0);
        if (data_first) {
            source.push(pattern(20, 3));
            bam.kick();
            ASSERT_TRUE(drv.wait(drv.rx_done, 1));
            EXPECT_EQ(rd.transferred, 20u);
        }
        EXPECT_EQ(tal_dma_rx_cancel(tal), 0);
        EXPECT_EQ(rd.done, 1u);
        EXPECT_EQ(rd.error, 0u);
        if (!data_first) {
            EXPECT_EQ(rd.transferred, 0u);
            source.push(pattern(20, 3));   // reaches nothing that is reported
            bam.kick();
        }
        EXPECT_EQ(tal_dma_rx_cancel(tal), 0);
        uart_test::wait_ms(20);
        EXPECT_EQ(drv.rx_done, 1);
        EXPECT_EQ(tal_dma_tx_cancel(tal), 0);   // nothing outstanding
        EXPECT_EQ(drv.tx_done, 0);
        tal_dma_close(tal);
    });
}

INSTANTIATE_TEST_SUITE_P(Order, UartDmaCancel,
                         testing::Values(CancelCase{"CancelFirst", false}, CancelCase{"DataFirst", true}),
                         [](const testing::TestParamInfo<CancelCase> &i) { return std::string(i.param.name); });

TEST(UartDma, APurgedTransferNobodyCompletesIsForcedIdleAfter500Ms) {
    with_dma([](SimBam &, uart_dma_handle h, Driver &drv) {
        ChipBuffer buf(2048);
        uart_dma_desc rd{buf.pa(), 2048, 0, 0, 0};
        ASSERT_EQ(dma_receive(h, &rd), 1u);
        ASSERT_EQ(dma_rx_purge(h), 1u);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_PURGE);
        EXPECT_EQ(drv.rx_done, 1);   // the cancel told the driver
        const uint64_t start = sim_clock_now();
        EXPECT_EQ(dma_rx_wait_for_idle(h), 0u);
        EXPECT_GE(sim_clock_now() - start, 500 * uart_test::kMs);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_IDLE);

        // A flushed transfer whose completion is serviced goes idle at once.
        ASSERT_EQ(dma_receive(h, &rd), 1u);
        ASSERT_EQ(dma_rx_flush(h), 1u);
        EXPECT_EQ(dma_rx_state(h), UART_DMA_FLUSH);
        EXPECT_EQ(drv.rx_done, 2);
        dma_rx_intr_done(h);
        EXPECT_EQ(dma_rx_wait_for_idle(h), 1u);

        // The transmit side the same way.
        ASSERT_EQ(dma_transmit(h, &rd), 1u);   // nothing takes the bytes
        ASSERT_EQ(dma_tx_purge(h), 1u);
        EXPECT_EQ(dma_tx_state(h), UART_DMA_PURGE);
        EXPECT_EQ(dma_tx_wait_for_idle(h), 0u);
        EXPECT_EQ(dma_tx_state(h), UART_DMA_IDLE);
    });
}

TEST(UartDma, ADeviceLevelErrorCompletesBothPipesWithAnError) {
    with_dma([](SimBam &bam, uart_dma_handle h, Driver &drv) {
        ChipBuffer rx(2048), tx(64);
        uart_dma_desc rd{rx.pa(), 2048, 0, 0, 0}, td{tx.pa(), 64, 0, 0, 0};
        ASSERT_EQ(dma_receive(h, &rd), 1u);
        ASSERT_EQ(dma_transmit(h, &td), 1u);   // nothing at either end: both wait
        bam.raise_bam_error(0x4, 0x1234, 0);
        uart_test::wait_ms(1);
        ASSERT_TRUE(drv.wait(drv.rx_done, 1));
        ASSERT_TRUE(drv.wait(drv.tx_done, 1));
        EXPECT_EQ(rd.error, 1u);
        EXPECT_EQ(td.error, 1u);
        EXPECT_EQ(rd.transferred + td.transferred, 0u);
        dma_rx_intr_done(h);
        dma_tx_intr_done(h);
        EXPECT_EQ(dma_receive(h, &rd), 0u);
        EXPECT_EQ(dma_transmit(h, &td), 0u);
    });
}

// A transfer object made again gets its descriptor rings afresh from the
// physical pool; none may land on the system heap, whose blocks live on.
TEST(UartDma, ReopenedTransferObjectsMoveBytesAndLeaveTheSystemHeapWhole) {
    with_dma([](SimBam &bam, uart_dma_handle h, Driver &drv) {
        // Where the heap's blocks are, as the heap itself knows them.
        const memheap *heap = sys_memheap();
        const uint32_t heap_lo = sim_virt_to_phys(heap->first_block);
        const uint32_t heap_hi = heap_lo + heap->total;
        // Blocks that outlive every reopen, each filled with its own byte.
        std::vector<uint8_t *> kept;
        for (int i = 0; i < 16; ++i) {
            auto *b = static_cast<uint8_t *>(sys_malloc(200 + 40 * i));
            ASSERT_NE(b, nullptr);
            std::memset(b, 0xA0 + i, 200 + 40 * i);
            kept.push_back(b);
        }
        SimBamByteSource source;
        SimBamByteSink sink;
        bam.attach(kRxPipe, &source);
        bam.attach(kTxPipe, &sink);
        ChipBuffer rx(2048), tx(600);
        std::vector<uint8_t> sent;
        for (uint32_t round = 0; round < 6; ++round) {
            if (round != 0) {
                dma_close(h);
                ASSERT_EQ(dma_open(h), 1u) << round;
            }
            for (uint32_t pipe : {kRxPipe, kTxPipe}) {
                const uint32_t ring =
                    bam.read32(sim_bam::kPipeBase + pipe * sim_bam::kPipeStride + sim_bam::kPipeDescFifo);
                EXPECT_TRUE(ring + 128 <= heap_lo || ring >= heap_hi)
                    << "round " << round << ": the ring of pipe " << pipe << " at 0x" << std::hex << ring
                    << " lies in the heap [0x" << heap_lo << ", 0x" << heap_hi << ")";
            }
            const std::vector<uint8_t> in = pattern(300 + round, round), out = pattern(600, 40 + round);
            uart_dma_desc rd{rx.pa(), 2048, 0, 0, 0};
            ASSERT_EQ(dma_receive(h, &rd), 1u);
            source.push(in);
            bam.kick();
            ASSERT_TRUE(drv.wait(drv.rx_done, int(round) + 1)) << round;
            EXPECT_EQ(std::vector<uint8_t>(rx.data(), rx.data() + rd.transferred), in) << round;
            dma_rx_intr_done(h);
            std::memcpy(tx.data(), out.data(), out.size());
            uart_dma_desc td{tx.pa(), uint32_t(out.size()), 0, 0, 0};
            ASSERT_EQ(dma_transmit(h, &td), 1u);
            ASSERT_TRUE(drv.wait(drv.tx_done, int(round) + 1)) << round;
            dma_tx_intr_done(h);
            sent.insert(sent.end(), out.begin(), out.end());
        }
        EXPECT_EQ(sink.bytes(), sent);
        for (size_t i = 0; i < kept.size(); ++i) {
            const size_t n = 200 + 40 * i;
            EXPECT_EQ(std::count(kept[i], kept[i] + n, uint8_t(0xA0 + i)), ptrdiff_t(n)) << "block " << i;
            sys_free(kept[i]);   // a block whose header was written over is fatal here
        }
    });
}

TEST(UartDma, TheTransferObjectNeedsThePipePropertiesAsTheLayerNamesThem) {
    uart_test::run([] {
        // The shipped configuration names the pipes "BamRxPipeNum" and
        // "BamTxPipeNum".
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        Driver drv;
        const uart_dma_config cfg = drv.config();
        uart_dma_handle h = dma_init(&cfg);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(dma_open(h), 0u);
        uart_dma_desc d{0, 16, 0, 0, 0};
        EXPECT_EQ(dma_receive(h, &d), 0u);
        dma_deinit(h);
        ASSERT_EQ(bam_drv_deinit(), BAM_SUCCESS);
        // The BAM device and the pipes were given back: the names the layer
        // reads open them again.
        uart_test::with_transfer_engine([&] {
            h = dma_init(&cfg);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(dma_open(h), 1u);
            dma_deinit(h);
        });
    });
}

}  // namespace
