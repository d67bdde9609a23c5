// The SPI core on the serial engine.
#include "spi_core.h"

#include <atomic>
#include <initializer_list>
#include <new>
#include <string.h>

#include "bam.h"
#include "bus_os.h"
#include "busywait.h"
#include "clock_driver.h"
#include "devcfg.h"
#include "dsr.h"
#include "hwio.h"
#include "icbarb.h"
#include "intc.h"
#include "memheap.h"
#include "tlmm.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvup_hal.h"

namespace {

constexpr uint32_t kPollUs = 1;
// Counts rounds, not time: with a wait of kPollUs after each round it comes to at least 400
// microseconds.
constexpr uint32_t kPolls = 400;
constexpr uint32_t kStateWaitUs = 100;
constexpr uint32_t kMaxDeassert = 64;

// One log shared by every SPI device. A null handle after the first attempt means that logging
// stays silent.
struct Log {
    ulog_handle handle;
    bool tried;
    // Errors are written from level 2 up and information from level 4 up, so the default of 2
    // gives errors only.
    uint32_t level;
};
Log g_log{nullptr, false, 2};

// State shared by all devices. A base of 0 means not yet mapped; the first SpiDevice_Init that
// succeeds in mapping sets it and later ones reuse it.
struct Region {
    uint32_t base;
    dal_device_handle tlmm;   // the pin device, attached once for every device
};
Region g_region;

// The pin-name properties, in the order of SpiCore::pins; the clock, MOSI
// and chip select are outputs of the master.
constexpr const char *kPinNames[4] = {"gpio_spi_clk_str", "gpio_spi_mosi_str", "gpio_spi_miso_str", "gpio_spi_cs_str"};
constexpr bool kPinOutput[4] = {true, true, false, true};
constexpr uint32_t kPinDrive = 2;   // 6 mA

}  // namespace

// The BAM record: the device, the write pipe (memory to the engine) and the
// read pipe, their descriptor rings, and the two end-of-transfer tags.
struct SpiBam {
    bam_handle device;
    bam_pipe_handle tx, rx;
    bus_os_dma_buffer tx_ring, rx_ring;
    bus_os_dma_buffer settings, reset;   // command descriptors
    // Set by on_bam_event and awaited by bam_move. A direction without data has its tag set
    // beforehand, so it is not waited for.
    std::atomic<bool> write_tag, read_tag, failed;
};

// Interrupt mode: the engine's line runs the flag check, which hands the
// data movement to a deferred routine; the transfer's thread sleeps on the
// completion event. The transfer's state is shared by the three.
struct SpiIrq {
    dal_device_handle intc;
    // Stays 0 until the handler is registered; irq_release uses that to know whether there is
    // anything to unregister.
    uint32_t line;
    dsr_obj *ist;
    bus_os_handle done;
    const uint8_t *wr;
    uint8_t *rd;
    // The lengths are in bytes and the word counts in 32-bit FIFO words, rounded up: 10 bytes are
    // 3 words.
    uint32_t wlen, rlen, out_words, in_words;
    uint32_t out_done, in_done;             // the deferred routine's
    // out_allowed is the running total of output words that the engine has asked for. The handler
    // raises it and the deferred routine writes up to it.
    std::atomic<uint32_t> out_allowed, error;
    // active opens the state to the handler and the deferred routine; finished makes sure that the
    // end is signalled once.
    std::atomic<bool> out_reached, active, finished;
};

// Allocated zeroed, and the zeros carry meaning: null pipes or irq and a pin id of 0 stand for
// parts that were not set up. SpiDevice_DeInit relies on this to take down a record that is only
// partly built.
struct SpiCore {
    dal_device_id id;
    uint32_t base;
    bool bam;
    bool commands;      // the settings go as BAM command elements
    uint32_t phys;      // the register block's physical address
    SpiBam *pipes;
    bool interrupt_mode;
    zvup_geometry geo;
    dal_device_handle clock;
    ClockIdType app_clock, bus_clock;
    // 2 means both clocks are on; 0 and 1 both mean off.
    uint32_t power;
    uint32_t actual_hz;
    SpiIrq *irq;        // interrupt mode
    // The bandwidth vote: its pair and values, the client while it is cast.
    bool vote;
    icbarb_master_slave pair;
    uint64_t ib, ab;
    icbarb_client_handle bus;
    uint32_t pins[4];   // clock, MOSI, MISO, chip select: their ids
};

void spi_log(bool error, const char *fmt, uint32_t a, uint32_t b) {
    if (!g_log.tried) {
        // Set before the creation is tried, so a failure is not repeated at every message.
        g_log.tried = true;
        if (ulog_core_log_create(&g_log.handle, "SPI_Log", 1024, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS)
            ulog_core_set_header(g_log.handle, "Content-Type: text/tagged-log-1.0;");
        else
            g_log.handle = nullptr;
    }
    // An error passes at level 2 and above, information at level 4 and above. The two arguments
    // are always handed on, so a format may use fewer of them.
    if (g_log.handle == nullptr || (error ? g_log.level <= 1 : g_log.level <= 3)) return;
    ulog_realtime_printf(g_log.handle, 0, error ? "ERROR" : "INFO");
    ulog_realtime_printf(g_log.handle, 2, fmt, a, b);
}

void spi_log_forget() { g_log = Log{nullptr, false, 2}; }

namespace {

// Reads the flag before the first wait, then once per microsecond, with a last read when t reaches
// 100.
uint32_t wait_valid(uint32_t base) {
    for (uint32_t t = 0;; t += kPollUs) {
        if (zvup_state_valid(base)) return 0;
        if (t >= kStateWaitUs) return SPI_ERR_RUN_STATE;
        busywait_us(kPollUs);
    }
}

uint32_t set_state(uint32_t base, uint32_t state) {
    // A paused engine takes one more reset request first.
    if (state == ZVUP_STATE_RESET && zvup_get_state(base) == ZVUP_STATE_PAUSE) zvup_set_state(base, state, 0);
    // The request is written once and then read back until the engine reports the state. Callers
    // must not assume the change has happened when this returns SPI_ERR_TIMEOUT.
    zvup_set_state(base, state, 0);
    for (uint32_t t = 0;; t += kPollUs) {
        if (zvup_get_state(base) == state) return 0;
        if (t >= kStateWaitUs) return SPI_ERR_TIMEOUT;
        busywait_us(kPollUs);
    }
}

bool prop(dal_prop_handle *h, const char *name, dal_prop_value *v) {
    return dal_sys_get_property_value(h, name, 0, v) == 0;
}

// Packs the engine's condition above bit 15, so that finish can OR it into a result without
// touching the low 16 bits of the error. With operational flags 0x130 and state 1 the parts are
// 0x30000, 0x40000, 0x400000 and the fixed 0x8000000, together 0x8470000.
uint32_t composite(uint32_t base) {
    const uint32_t op = zvup_op_flags(base), state = zvup_get_state(base);
    return (((op >> 4) & 3u) << 16) | (((op >> 8) & 0xFu) << 18) | ((state & 7u) << 22) | (1u << 27);
}

// Bytes through FIFO words, least significant first; the last word of a
// direction zero-filled.
uint32_t word_at(const uint8_t *p, uint32_t len, uint32_t w) {
    // For the five bytes 11 22 33 44 55 (hex), word 0 is 0x44332211 and word 1 is 0x00000055. The
    // test against len keeps the read inside the caller's buffer.
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4 && 4 * w + k < len; ++k) v |= uint32_t(p[4 * w + k]) << (8 * k);
    return v;
}

// The reverse of word_at: bytes of the last word that lie beyond len are dropped, so a 5-byte
// buffer takes one byte from word 1.
void put_word(uint8_t *p, uint32_t len, uint32_t w, uint32_t v) {
    for (uint32_t k = 0; k < 4 && 4 * w + k < len; ++k) p[4 * w + k] = uint8_t(v >> (8 * k));
}

}  // namespace

// Turns the time into clock periods, rounded up so that the pause is not shorter than asked, then
// holds it within 1 to 64. At 19.2 MHz, 100 ns is 1.92 periods and gives 2; at 10 MHz, 10000 ns is
// 100 periods and gives 64. The product needs 64 bits. A frequency of 0 gives 1 before the
// opt_word8 minimum of 2 is applied.
uint32_t spi_core_test::deassert_clocks(uint32_t ns, uint32_t hz, uint32_t opt_word8) {
    uint64_t n = hz == 0 ? 1 : (uint64_t(ns) * hz + 999999999ull) / 1000000000ull;
    if (n < 1) n = 1;
    if (opt_word8 != 0 && n < 2) n = 2;
    return n > kMaxDeassert ? kMaxDeassert : uint32_t(n);
}

// Drops the shared state so that the next SpiDevice_Init maps the region, attaches the pin device
// and creates the log as if for the first time.
void spi_core_test::forget() {
    g_region = Region{};
    zvup_engine_forget();
    spi_log_forget();
}

namespace {

constexpr uint32_t kRingBytes = 256;        // 32 descriptors
constexpr uint32_t kPipeOptions = 0x31;     // interrupt descriptors, errors, ends of transfer
constexpr uint32_t kBamThresholdSum = 0x8000;
constexpr uint32_t kReadLast = BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT;
constexpr uint32_t kWriteLast = BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT | BAM_IOVEC_FLAG_NWD;
constexpr uint32_t kCommand = BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_NWD;
// A command element takes 16 bytes, so there is room for 32 elements in the settings buffer and
// one in the reset buffer.
constexpr uint32_t kSettingsBytes = 512, kResetBytes = 16;

void on_bam_event(bam_result r) {
    auto *b = static_cast<SpiBam *>(r.cb_data);
    // bam_setup registers the device-wide callback with a null context, so its events end here;
    // the pipes pass their SpiBam.
    if (b == nullptr) return;
    if (r.event == BAM_EVENT_EOT) {
        // The user data tells the pipe: 1 write, 2 read.
        if (r.data.xfer.xfer_user_data == reinterpret_cast<void *>(1)) {
            spi_log(false, "spiDeviceBamCallBack: Write Tag Callback\n");
            b->write_tag = true;
        } else {
            spi_log(false, "spiDeviceBamCallBack: Read Tag Callback\n");
            b->read_tag = true;
        }
    } else if (r.event == BAM_EVENT_ERROR) {
        b->failed = true;
    }
}

// Also takes down a setup that stopped halfway, hence the test on each part. The pipes go before
// their rings, since a live pipe still uses its ring's memory, and the device goes last.
void bam_release(SpiCore *c) {
    SpiBam *b = c->pipes;
    if (b == nullptr) return;
    if (b->rx != nullptr) bam_pipe_deinit(b->rx);
    if (b->tx != nullptr) bam_pipe_deinit(b->tx);
    for (bus_os_dma_buffer *m : {&b->tx_ring, &b->rx_ring, &b->settings, &b->reset})
        if (m->region != nullptr) bus_os_dma_free(m);
    if (b->device != nullptr) bam_deinit(b->device, 0);
    // The object was built with placement new in sys_calloc memory, so it is destroyed by hand and
    // returned with sys_free, not delete.
    b->~SpiBam();
    sys_free(b);
    c->pipes = nullptr;
}

bam_pipe_handle pipe_init(SpiBam *b, uint32_t num, uint8_t dir, bus_os_dma_buffer *ring) {
    ring->size = kRingBytes;
    // If the pipe itself fails later, the ring stays allocated and is freed by bam_release through
    // the SpiBam that holds it.
    if (bus_os_dma_alloc(ring) != BUS_OS_SUCCESS) return nullptr;
    bam_pipe_config pc{};
    pc.options = kPipeOptions;
    pc.dir = dir;
    pc.mode = BAM_MODE_SYSTEM;
    pc.desc_base_va = ring->virt;
    pc.desc_base_pa = ring->phys;
    pc.desc_size = kRingBytes;
    const bam_callback cb{on_bam_event, b};
    return bam_pipe_init(b->device, num, &pc, &cb);
}

void bam_reset_pipes(SpiBam *b);

// The device's BAM and its two pipes; polled (completions are read after
// the descriptors are queued).
uint32_t bam_setup(SpiCore *c, dal_prop_handle *props) {
    dal_prop_value base{}, offset{}, tx{}, rx{};
    if (!prop(props, "CHIP_PERIPH_SS_BASE", &base) || !prop(props, "BAM_BLOCK_OFFSET", &offset) ||
        !prop(props, "BAM_TX_PIPE_NUM", &tx) || !prop(props, "BAM_RX_PIPE_NUM", &rx))
        return SPI_ERR_PROPERTY;
    void *mem = sys_calloc(1, sizeof(SpiBam));
    if (mem == nullptr) {
        spi_log(true, "SpiDeviceBamInit: spiBam Malloc failure\n");
        return SPI_ERR_NO_MEMORY;
    }
    SpiBam *b = new (mem) SpiBam{};
    // Stored before anything can fail, so that every error return below leaves the partial setup
    // where SpiDevice_DeInit will find and free it.
    c->pipes = b;
    const bam_config bc{base.val.number + offset.val.number, 0, 0, 0, kBamThresholdSum, 0, 0};
    const bam_callback cb{on_bam_event, nullptr};
    b->device = bam_init(&bc, &cb);
    if (b->device == nullptr) return SPI_ERR_BAM;
    // The directions are seen from the engine: it consumes what the client writes and produces
    // what the client reads.
    b->tx = pipe_init(b, tx.val.number, BAM_DIR_CONSUMER, &b->tx_ring);
    if (b->tx == nullptr) return SPI_ERR_BAM;
    b->rx = pipe_init(b, rx.val.number, BAM_DIR_PRODUCER, &b->rx_ring);
    if (b->rx == nullptr) return SPI_ERR_BAM;
    if (!c->commands) return 0;
    b->settings.size = kSettingsBytes;
    if (bus_os_dma_alloc(&b->settings) != BUS_OS_SUCCESS) {
        spi_log(true, "SpiDeviceBamInit: Settings cmd desc Malloc failure\n");
        return SPI_ERR_NO_MEMORY;
    }
    b->reset.size = kResetBytes;
    if (bus_os_dma_alloc(&b->reset) != BUS_OS_SUCCESS) {
        spi_log(true, "SpiDeviceBamInit: Reset cmd desc Malloc failure\n");
        return SPI_ERR_NO_MEMORY;
    }
    return 0;
}

// The engine set up by the write pipe itself: the reset element, then the
// core mode, the device and transfer parameters and RUN, each descriptor
// holding the pipe until the engine has taken it.
uint32_t queue_settings(SpiCore *c, const zvup_spi_device_params *dp, const zvup_spi_transfer_params *tp) {
    SpiBam *b = c->pipes;
    // Each list starts empty with its capacity in elements, and the zvup_cmd calls append to it
    // and report when they cannot. Nothing has reached the pipe until both lists are complete, so
    // the early returns need no pipe reset.
    zvup_cmd_desc reset{static_cast<bam_cmd_element *>(static_cast<void *>(b->reset.virt)), kResetBytes / 16, 0, 0};
    zvup_cmd_desc set{static_cast<bam_cmd_element *>(static_cast<void *>(b->settings.virt)), kSettingsBytes / 16, 0, 0};
    if (zvup_cmd_state(&reset, c->phys, ZVUP_STATE_RESET) != 0 ||
        zvup_cmd_core_mode(&set, c->phys, ZVUP_MINI_CORE_SPI) != 0)
        return SPI_ERR_BAM;
    if (zvup_cmd_spi_device_params(&set, c->phys, dp) != 0) {
        spi_log(true, "start_transfer: setZvupDeviceParms failed (0x%lx)", SPI_ERR_BAM);
        return SPI_ERR_BAM;
    }
    if (zvup_cmd_spi_transfer_params(&set, c->phys, tp) != 0 || zvup_cmd_state(&set, c->phys, ZVUP_STATE_RUN) != 0) {
        spi_log(true, "start_transfer: setZvupTransferParms failed (0x%lx)", SPI_ERR_BAM);
        return SPI_ERR_BAM;
    }
    // The reset goes in a descriptor of its own, ahead of the settings. If the second is refused
    // the first may already be queued, so both pipes are reset to drop it.
    if (bam_pipe_transfer(b->tx, b->reset.phys, reset.size, kCommand, nullptr) != BAM_SUCCESS ||
        bam_pipe_transfer(b->tx, b->settings.phys, set.size, kCommand, nullptr) != BAM_SUCCESS) {
        bam_reset_pipes(b);
        return SPI_ERR_BAM;
    }
    return 0;
}

void bam_reset_pipes(SpiBam *b) {
    for (bam_pipe_handle p : {b->tx, b->rx}) {
        bam_pipe_disable(p);
        bam_pipe_enable(p);
    }
}

// One transfer's data by BAM through physical bounce buffers: the read
// buffer on the read pipe, then the write buffer on the write pipe, each
// descriptor's last piece carrying the end of transfer; done when both
// tags are in.
uint32_t bam_move(SpiCore *c, uint8_t *rd, uint32_t rlen, const uint8_t *wr, uint32_t wlen) {
    // The BAM works on physical addresses, so the data passes through DMA buffers and the caller's
    // memory is touched only by the two memcpy calls.
    SpiBam *b = c->pipes;
    bus_os_dma_buffer in{}, out{};
    in.size = rlen;
    out.size = wlen;
    uint32_t result = 0;
    if ((rlen != 0 && bus_os_dma_alloc(&in) != BUS_OS_SUCCESS) ||
        (wlen != 0 && bus_os_dma_alloc(&out) != BUS_OS_SUCCESS))
        result = SPI_ERR_NO_MEMORY;
    // Must be set before anything is queued: it wipes the tags of the previous transfer and marks
    // a direction of length 0 as already complete.
    b->write_tag = wlen == 0;
    b->read_tag = rlen == 0;
    b->failed = false;
    // The read is queued ahead of the write so that a place for incoming data is ready before
    // outgoing data is handed over.
    if (result == 0 && rlen != 0 &&
        bam_pipe_bulktransfer(b->rx, in.phys, rlen, kReadLast, reinterpret_cast<void *>(2)) != BAM_SUCCESS)
        result = SPI_ERR_BAM;
    if (result == 0 && wlen != 0) {
        memcpy(out.virt, wr, wlen);
        if (bam_pipe_bulktransfer(b->tx, out.phys, wlen, kWriteLast, reinterpret_cast<void *>(1)) != BAM_SUCCESS)
            result = SPI_ERR_BAM;
    }
    for (uint32_t idle = 0; result == 0 && !(b->write_tag && b->read_tag);) {
        bam_pipe_poll(b->tx, nullptr);
        bam_pipe_poll(b->rx, nullptr);
        if (b->failed) result = SPI_ERR_BAM;
        else if (b->write_tag && b->read_tag) break;
        else if (++idle > kPolls) result = SPI_ERR_TIMEOUT;
        else busywait_us(kPollUs);
    }
    // Copied on success alone, so a failed transfer leaves the caller's read buffer as it was.
    if (result == 0 && rlen != 0) memcpy(rd, in.virt, rlen);
    // Comes before the buffers are freed: a descriptor still queued would let the BAM use memory
    // that has gone back to the pool.
    if (result != 0) bam_reset_pipes(b);
    if (in.region != nullptr) bus_os_dma_free(&in);
    if (out.region != nullptr) bus_os_dma_free(&out);
    return result;
}

}  // namespace

namespace {
uint32_t irq_setup(SpiCore *c, dal_prop_handle *props);
void irq_release(SpiCore *c);
}  // namespace

namespace {

// The device's pins by their names: a configuration names all four or
// none (a device without pins of its own).
uint32_t pins_init(SpiCore *c, dal_prop_handle *props) {
    dal_prop_value names[4]{};
    uint32_t named = 0;
    // Counts the names found. None at all is a valid configuration and leaves every pin id 0; one
    // to three is an error.
    for (uint32_t k = 0; k < 4; ++k) named += prop(props, kPinNames[k], &names[k]) ? 1 : 0;
    if (named == 0) return 0;
    if (named != 4) return SPI_ERR_PIN_NAME;
    // The first device with pins attaches the pin device, and the handle stays in g_region for the
    // others, so SpiDevice_DeInit does not detach it.
    if (g_region.tlmm == nullptr) {
        if (dal_device_attach(DAL_DEVICE_ID_TLMM, &g_region.tlmm) != DAL_SUCCESS) {
            g_region.tlmm = nullptr;
            spi_log(true, "spi pTlmmHandle not initialised");
            return SPI_ERR_PIN_ATTACH;
        }
        dal_device_open(g_region.tlmm, 0);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        if (TLMM_GetGpioId(g_region.tlmm, names[k].val.string, &c->pins[k]) != DAL_SUCCESS) {
            // Zero marks a pin that is not held, so SpiDevice_DeInit releases just the pins
            // obtained before this one.
            c->pins[k] = 0;
            spi_log(true, "IBUSPLAT_InitTarget: pin %d not found (0x%x)", k, SPI_ERR_PIN_ID);
            return SPI_ERR_PIN_ID;
        }
    }
    return 0;
}

}  // namespace

uint32_t SpiDevice_DeviceCount() {
    dal_prop_handle props{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle(0x2000048, &props) != 0 || !prop(&props, "num_devices", &v)) return 4;
    return v.val.number;
}

// A device whose first three properties are not all there is refused: its
// record would be half filled.
uint32_t SpiDevice_Init(dal_device_id id, SpiCore **out) {
    // Clears the caller's pointer before the first step that can fail, so that it is null after
    // any error past this check.
    if (out == nullptr) return SPI_ERR_NULL;
    *out = nullptr;
    dal_prop_handle props{};
    if (dal_sys_get_property_handle(id, &props) != 0) return SPI_ERR_PROPERTIES;
    dal_prop_value index{}, polling{}, bam{}, app{}, hclk{}, region{}, offset{};
    if (!prop(&props, "CHIP_BUS_INDEX", &index) || !prop(&props, "SW_USE_POLLING_MODE", &polling) ||
        !prop(&props, "SW_ENABLE_BAM", &bam)) {
        spi_log(true, "SpiDevProp_GetDalProperties: Failure err 0x%x\n", SPI_ERR_PROPERTY);
        return SPI_ERR_PROPERTY;
    }
    if (!prop(&props, "CHIP_APP_CLK_NAME", &app) || !prop(&props, "CHIP_HCLK_NAME", &hclk) ||
        !prop(&props, "CHIP_PERIPH_SS_BASE_NAME", &region) || !prop(&props, "CHIP_BLOCK_OFFSET", &offset))
        return SPI_ERR_PROPERTY;
    dal_prop_value level{};
    // Values above 5 are cut to 5. The level belongs to the shared log, so the last device set up
    // with this property decides it for all of them.
    if (prop(&props, "LOGGING_LEVEL", &level)) g_log.level = level.val.number > 5 ? 5 : level.val.number;
    dal_prop_value vote{}, ib{}, ab{}, master{}, slave{};
    // A vote counts as wanted only when the property is there and equals 1; the four values behind
    // it then become mandatory.
    const bool voting = prop(&props, "PNOC_VOTE_ENABLE", &vote) && vote.val.number == 1;
    if (voting && (!prop(&props, "PNOC_IB_VAL", &ib) || !prop(&props, "PNOC_AB_VAL", &ab) ||
                   !prop(&props, "PNOC_ARB_MASTER", &master) || !prop(&props, "PNOC_ARB_SLAVE", &slave)))
        return SPI_ERR_PROPERTY;
    if (g_region.base == 0) {
        dal_device_handle hwio = nullptr;
        if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) return SPI_ERR_PROPERTIES;
        const dal_result r = hwio_map_named_region(hwio, region.val.string, &g_region.base);
        dal_device_detach(hwio);
        if (r != DAL_SUCCESS) return SPI_ERR_PROPERTIES;
    }
    auto *c = static_cast<SpiCore *>(sys_calloc(1, sizeof(SpiCore)));
    if (c == nullptr) {
        spi_log(true, "SpiDevice_Init: IBUSOS_Malloc failed (0x%lx)", SPI_ERR_NO_MEMORY);
        return SPI_ERR_NO_MEMORY;
    }
    c->id = id;
    c->base = g_region.base + offset.val.number;
    c->bam = bam.val.number == 1;
    c->interrupt_mode = polling.val.number != 1;
    if (voting) {
        c->vote = true;
        c->pair = icbarb_master_slave{master.val.number, slave.val.number};
        c->ib = ib.val.number;
        c->ab = ab.val.number;
    }
    // From here on the record exists, so failures are collected in r instead of returning at once,
    // and the common exit gives the engine back and frees whatever was set up.
    uint32_t r = 0;
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &c->clock) != DAL_SUCCESS)
        r = SPI_ERR_CLOCK;
    else if (Clock_GetClockId(c->clock, app.val.string, &c->app_clock) != DAL_SUCCESS ||
             Clock_GetClockId(c->clock, hclk.val.string, &c->bus_clock) != DAL_SUCCESS)
        r = SPI_ERR_CLOCK_ID;
    if (r == 0) r = pins_init(c, &props);
    // The clocks have to run before the steps below read or write the engine's registers. They are
    // switched off again once the setup is complete.
    if (r == 0) r = SpiDevice_SetPowerState(c, 2);
    // An engine I2C holds is left as it is: the first transfer sets it up.
    const bool taken = r == 0 && zvup_engine_take(c->base, ZVUP_MINI_CORE_SPI, nullptr) == 0;
    // If I2C holds the engine, the reset and the choice of mini-core are left out but the rest of
    // the setup still goes on.
    if (taken) {
        zvup_reset(c->base);
        r = wait_valid(c->base);
        if (r != 0) spi_log(true, "hardware_init: invalid state after reset (0x%lx)", r);
    }
    if (r == 0 && c->interrupt_mode) r = irq_setup(c, &props);
    if (r == 0 && c->bam) {
        dal_prop_value commands{}, phys{};
        c->commands = prop(&props, "USE_CMD_DESCRIPTORS", &commands) && commands.val.number == 1;
        if (prop(&props, "CHIP_PERIPH_SS_BASE", &phys)) c->phys = phys.val.number + offset.val.number;
        r = bam_setup(c, &props);
        if (r != 0) spi_log(true, "SpiDevice_Init: SpiDeviceBamInit failed (0x%lx)", r);
    }
    if (r == 0) {
        zvup_read_geometry(c->base, &c->geo);
        if (taken) zvup_set_mini_core(c->base, ZVUP_MINI_CORE_SPI);
        r = SpiDevice_SetPowerState(c, 0);
    }
    // Given back on failure too, or the engine would stay marked as SPI's and I2C could not take
    // it.
    if (taken) zvup_engine_give(c->base, ZVUP_MINI_CORE_SPI);
    if (r != 0) {
        spi_log(true, "SpiDevice_Init: IBUSPLAT_InitTarget failed (0x%lx)", r);
        SpiDevice_DeInit(c);
        return r;
    }
    *out = c;
    return 0;
}

// Accepts null and a record that is only partly built. The vote, pins and clocks are given up
// first, then the interrupt and BAM parts, and the clock device is detached only after the clocks
// have been switched off through it.
void SpiDevice_DeInit(SpiCore *c) {
    if (c == nullptr) return;
    SpiDevice_SetBusVote(c, false);
    for (uint32_t &id : c->pins) {
        if (id != 0) tlmm_release_gpio_id(g_region.tlmm, id);
        id = 0;
    }
    if (c->power == 2) SpiDevice_SetPowerState(c, 0);
    irq_release(c);
    bam_release(c);
    if (c->clock != nullptr) dal_device_detach(c->clock);
    sys_free(c);
}

uint32_t SpiDevice_SetPowerState(SpiCore *c, uint32_t state) {
    if (c == nullptr) return SPI_ERR_NULL;
    if (state == 2) {
        // A repeated request must not enable the clocks again, since one later switch-off has to
        // be enough to undo it.
        if (c->power == 2) return 0;
        if (Clock_EnableClock(c->clock, c->app_clock) != DAL_SUCCESS) return SPI_ERR_APP_CLOCK_ON;
        if (Clock_EnableClock(c->clock, c->bus_clock) != DAL_SUCCESS) {
            // Undoes the first enable, so a failure leaves both clocks as they were and power
            // unchanged.
            Clock_DisableClock(c->clock, c->app_clock);
            return SPI_ERR_BUS_CLOCK_ON;
        }
    } else if (state <= 1) {
        if (c->power == 2 && (Clock_DisableClock(c->clock, c->app_clock) != DAL_SUCCESS ||
                              Clock_DisableClock(c->clock, c->bus_clock) != DAL_SUCCESS))
            return SPI_ERR_CLOCK_OFF;
    } else {
        return SPI_ERR_POWER_STATE;
    }
    c->power = state;
    return 0;
}

uint32_t SpiDevice_SetPins(SpiCore *c, bool active) {
    if (c == nullptr) return SPI_ERR_NULL;
    for (uint32_t k = 0; k < 4; ++k) {
        // An id of 0 means that the device has no pins of its own; the loop then does nothing and
        // the call succeeds.
        if (c->pins[k] == 0) continue;
        const tlmm_gpio_settings s{kPinOutput[k] ? TLMM_OUTPUT : TLMM_INPUT, TLMM_NO_PULL, kPinDrive};
        const dal_result r = active ? tlmm_configure_gpio_id(g_region.tlmm, c->pins[k], &s)
                                    : tlmm_configure_gpio_id_inactive(g_region.tlmm, c->pins[k]);
        if (r != DAL_SUCCESS) {
            spi_log(true, "IBUSPLAT_SetGpio: pin %d failed (0x%x)", k, SPI_ERR_PIN_CONFIG);
            return SPI_ERR_PIN_CONFIG;
        }
    }
    return 0;
}

// A non-null client means that the vote is cast, which makes both directions repeatable: a second
// "on" makes no second client and a second "off" finds nothing to end. Devices without a vote
// succeed at once.
uint32_t SpiDevice_SetBusVote(SpiCore *c, bool on) {
    if (c == nullptr) return SPI_ERR_NULL;
    if (!c->vote) return 0;
    if (!on) {
        if (c->bus != nullptr) {
            icbarb_complete_request(c->bus);
            icbarb_destroy_client(c->bus);
            c->bus = nullptr;
        }
        return 0;
    }
    if (c->bus != nullptr) return 0;
    c->bus = icbarb_create_client("/node/core/bus/spi/clk", &c->pair, 1);
    if (c->bus == nullptr) {
        spi_log(true, "IBUSPLAT_SetPNOCVote() failed. state = %d, res = 0x%x\n", 0, SPI_ERR_BUS_CLIENT);
        return SPI_ERR_BUS_CLIENT;
    }
    icbarb_request r{};
    r.type = ICBARB_REQUEST_TYPE_IB_AB;
    r.value = c->ib;
    // The 64-bit value is passed as two 32-bit words, low word first: 0x100000002 becomes 2 and 1.
    r.words[0] = uint32_t(c->ab);
    r.words[1] = uint32_t(c->ab >> 32);
    if (icbarb_issue_request(c->bus, &r, 1) != ICBARB_OK) {
        // Without this a refused request would leave a client behind, and the next call would take
        // the vote as cast.
        icbarb_destroy_client(c->bus);
        c->bus = nullptr;
        spi_log(true, "IBUSPLAT_SetPNOCVote() failed. state = %d, res = 0x%x\n", 0, SPI_ERR_BUS_REQUEST);
        return SPI_ERR_BUS_REQUEST;
    }
    return 0;
}

uint32_t SpiDevice_BlockBytes(SpiCore *c, bool input) {
    return c == nullptr ? 0 : 4 * (input ? c->geo.in_block_words : c->geo.out_block_words);
}

// The longer direction decides for both: reading 16 bytes while writing 64 goes by BAM, reading
// and writing 63 does not.
bool SpiDevice_UsesBam(const SpiCore *c, uint32_t rlen, uint32_t wlen) {
    return c != nullptr && c->bam && (rlen > wlen ? rlen : wlen) >= SPI_BAM_THRESHOLD;
}

namespace {

// The end of every transfer: a failure with the engine's composite status;
// the engine paused, then reset.
uint32_t finish(SpiCore *c, uint32_t result) {
    const uint32_t b = c->base;
    if (result != 0) {
        // The engine's status has to be read before the state changes below, which would replace
        // the state that failed.
        result |= composite(b);
        spi_log(true, "wait_for_completion: transferResult = 0x%lx", result);
    }
    if (set_state(b, ZVUP_STATE_PAUSE) != 0 || set_state(b, ZVUP_STATE_RESET) != 0) {
        spi_log(true, "ZVUP_PerformInputOutput:SpiDevice_SetRunState Failure err 0x%x\n", SPI_ERR_TIMEOUT);
        // An earlier error is kept, since it says more than the failure to stop the engine
        // afterwards.
        if (result == 0) result = SPI_ERR_TIMEOUT;
    }
    return result;
}

}  // namespace

namespace {

void report_done(SpiIrq *q) {
    // The handler and the deferred routine can both find the end. The exchange lets just the first
    // of them signal, so no second signal is left over for the next transfer.
    if (!q->finished.exchange(true)) bus_os_signal_event(q->done);
}

// The interrupt handler: errors reset the engine and end the transfer;
// service requests grant output blocks and note the counts reached; the
// requests seen are acknowledged and the data movement is deferred.
void flag_check(void *ctx) {
    auto *c = static_cast<SpiCore *>(ctx);
    SpiIrq *q = c->irq;
    // Nothing is read or acknowledged outside a transfer, when the state in q is not valid and the
    // engine may be I2C's.
    if (!q->active) return;
    const uint32_t b = c->base;
    const uint32_t err = zvup_error_flags(b);
    if (err & 0xBCu) {
        zvup_ack_error_flags(b, err & ZVUP_ERR_ACK_MASK);
        zvup_reset(b);
        // Stored before report_done, because the waiting thread reads it as soon as it wakes. The
        // flags are merged into the code: 0x20 gives 0x300002A.
        q->error = SPI_ERR_TIMEOUT | err;
        report_done(q);
        return;
    }
    const uint32_t op = zvup_op_flags(b);
    if (op & ZVUP_OP_OUTPUT_SERVICE) {
        // Grants add up rather than replace each other, since the handler may run again before the
        // deferred routine has used the previous block.
        if (op & ZVUP_OP_OUTPUT_BLOCK_DONE) q->out_allowed += c->geo.out_block_words;
        if (op & ZVUP_OP_OUTPUT_COUNT_REACHED) q->out_reached = true;
    }
    if (op & (ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_INPUT_SERVICE))
        zvup_ack_op_flags(b, op & (ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_INPUT_SERVICE));
    // Queued even if no service flag was seen; perform_io works out for itself what can be moved
    // and does nothing if there is nothing.
    dsr_enqueue(q->ist, nullptr);
}

// The deferred data movement: output words while the engine grants them,
// input words as they arrive; both directions done ends the transfer.
void perform_io(dsr_obj *, void *ctx, void *) {
    auto *c = static_cast<SpiCore *>(ctx);
    SpiIrq *q = c->irq;
    // A run queued before the end may come after it, and must not touch the FIFOs or the caller's
    // buffers any more.
    if (!q->active || q->finished) return;
    const uint32_t b = c->base;
    // Bounded both by the data and by the grants. With 10 words and blocks of 4, the total granted
    // goes 4, 8, 12 and the writes are 4, 4 and 2.
    while (q->out_done < q->out_words && q->out_done < q->out_allowed)
        zvup_write_output(b, word_at(q->wr, q->wlen, q->out_done++));
    for (uint32_t avail = zvup_input_fifo_words(b); avail != 0 && q->in_done < q->in_words; --avail)
        put_word(q->rd, q->rlen, q->in_done++, zvup_read_input(b));
    // A second way to learn that the output is through, besides the count flag noted by the
    // handler.
    if (q->out_done == q->out_words && zvup_output_remaining(b, ZVUP_MODE_BLOCK) == 0) q->out_reached = true;
    // All words written is not enough: the engine must also have sent them and every input word
    // must be in, or the thread would reset the engine too early.
    if (q->out_done == q->out_words && q->out_reached && q->in_done == q->in_words) report_done(q);
}

void irq_release(SpiCore *c) {
    SpiIrq *q = c->irq;
    if (q == nullptr) return;
    // The handler is unregistered before the deferred routine and the event are destroyed, because
    // it uses both.
    if (q->intc != nullptr) {
        if (q->line != 0 && intc_unregister_isr(q->intc, q->line) != DAL_SUCCESS)
            spi_log(true, "SpiDevice_DeInit: IBUSOS_UnRegisterISTHooks failed (0x%lx)", SPI_ERR_IRQ);
        dal_device_close(q->intc);
        dal_device_detach(q->intc);
    }
    if (q->ist != nullptr) dsr_destroy(q->ist);
    if (q->done != nullptr && bus_os_destroy_object(q->done) != BUS_OS_SUCCESS)
        spi_log(true, "SpiDevice_DeInit: IBUSOS_CloseHandle failed (0x%lx)", SPI_ERR_IRQ);
    q->~SpiIrq();
    sys_free(q);
    c->irq = nullptr;
}

uint32_t irq_setup(SpiCore *c, dal_prop_handle *props) {
    dal_prop_value line{}, trigger{};
    if (!prop(props, "CHIP_IRQ_ID", &line) || !prop(props, "CHIP_IRQ_TRIGGER_CFG", &trigger)) return SPI_ERR_PROPERTY;
    void *mem = sys_calloc(1, sizeof(SpiIrq));
    if (mem == nullptr) return SPI_ERR_NO_MEMORY;
    SpiIrq *q = new (mem) SpiIrq{};
    // Stored at once so that irq_release, called from SpiDevice_DeInit, frees the event, the
    // deferred routine and the record if a later step fails.
    c->irq = q;
    if (bus_os_create_event(&q->done) != BUS_OS_SUCCESS) {
        spi_log(true, "SpiDevice_Init: IBUSOS_CreateEvent failed (0x%lx)", SPI_ERR_IRQ);
        return SPI_ERR_IRQ;
    }
    if (dsr_create(&q->ist, perform_io, c, 1, DSR_KIND_ISR) != 1 ||
        dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &q->intc) != DAL_SUCCESS) {
        // irq_release takes a non-null handle as attached and would close and detach it, so it is
        // cleared here.
        q->intc = nullptr;
        spi_log(true, "SpiDevice_Init: IBUSOS_RegisterISTHooks failed (0x%lx)", SPI_ERR_IRQ);
        return SPI_ERR_IRQ;
    }
    dal_device_open(q->intc, 0);
    if (intc_register_isr(q->intc, line.val.number, flag_check, c, INTC_FLAGS(0, trigger.val.number)) != DAL_SUCCESS) {
        spi_log(true, "SpiDevice_Init: IBUSOS_RegisterISTHooks failed (0x%lx)", SPI_ERR_IRQ);
        return SPI_ERR_IRQ;
    }
    q->line = line.val.number;
    // The line is the engine's, which I2C may use in between: it is
    // enabled only while a transfer runs.
    intc_disable(q->intc, q->line);
    return 0;
}

// Interrupt mode: the transfer is the interrupts' from RUN on; this thread
// waits for its end.
uint32_t move_by_interrupts(SpiCore *c) {
    SpiIrq *q = c->irq;
    const uint32_t b = c->base;
    // Enabled before RUN, so that the first service request, which can come as soon as the engine
    // runs, finds the handler in place.
    intc_enable(q->intc, q->line);
    uint32_t r = set_state(b, ZVUP_STATE_RUN);
    if (r != 0) {
        spi_log(true, "timeout waiting for run state to become valid");
        r = SPI_ERR_RUN_STATE;
    } else {
        // The line may have come up before the state was read back.
        dsr_enqueue(q->ist, nullptr);
        // The wake comes from report_done: from the handler after an engine error, or from the
        // deferred routine when both directions are complete.
        bus_os_wait_event_forever(q->done);
        r = q->error;
    }
    // Cleared before the line is disabled, so an interrupt or deferred run that is still on its
    // way returns without effect.
    q->active = false;
    intc_disable(q->intc, q->line);
    return r;
}

}  // namespace

namespace {

uint32_t transfer_on_engine(SpiCore *c, const SpiDeviceCfg *cfg, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                            uint32_t wlen, bool switched) {
    if (cfg == nullptr) {
        spi_log(true, "zvup_config cannot be NULL");
        return SPI_ERR_NULL_CONFIG;
    }
    if (cfg->clk_always_on != 0 && cfg->cs_keep_asserted != 0) {
        spi_log(true, "SPI_CLK_ALWAYS_ON and SPI_CS_KEEP_ASSERTED cannot both be selected");
        return SPI_ERR_CLK_AND_CS;
    }
    // A null buffer makes its direction empty whatever length was given, so the later code can go
    // by the lengths alone.
    if (rd == nullptr) rlen = 0;
    if (wr == nullptr) wlen = 0;
    if (rlen == 0 && wlen == 0) {
        spi_log(true, "read and write parameters cannot both be NULL");
        return SPI_ERR_NO_BUFFER;
    }
    const uint32_t n = cfg->bits_per_word;
    // Bytes that one word of N bits takes in the buffer: 1 for up to 8 bits, 2 for 9 to 16, 4 for
    // 17 to 32. With N = 12 a length of 8 is 4 words, while 7 is refused below.
    const uint32_t unit = n >= 17 ? 4 : n >= 9 ? 2 : 1;
    for (uint32_t len : {wlen, rlen}) {
        if (n == 0 || n > 32 || len % unit != 0) {
            spi_log(true, "incompatible N (%d) and buffer length (%d)", n, len);
            return SPI_ERR_WORD_LENGTH;
        }
    }
    uint32_t actual = 0;
    if (Clock_SetClockFrequency(c->clock, c->app_clock, cfg->max_hz, 1, &actual) != DAL_SUCCESS) {
        spi_log(true, "configure_frequency: IBUSPLAT_SetAppClkHz failed (0x%lx)", SPI_ERR_FREQUENCY);
        return SPI_ERR_FREQUENCY;
    }
    // A clock driver that reports 0 is taken to have set the requested rate, so the minimum check
    // and the deassert time still have a frequency to work with.
    if (actual == 0) actual = cfg->max_hz;
    if (cfg->min_hz != 0 && actual < cfg->min_hz) {
        spi_log(true, "failed to set frequency within specified parameters");
        return SPI_ERR_FREQUENCY;
    }
    c->actual_hz = actual;
    const zvup_spi_device_params dp{cfg->clk_polarity, cfg->clk_phase, cfg->opt_word8, cfg->clk_always_on,
                                    cfg->cs_keep_asserted, cfg->cs_polarity, cfg->cs,
                                    spi_core_test::deassert_clocks(cfg->deassert_ns, actual, cfg->opt_word8),
                                    cfg->opt_word10, cfg->loopback};
    // These count words of N bits, whereas the FIFO loops count 32-bit words: with N = 16, 10
    // bytes are 5 here but 3 FIFO words further down.
    const uint32_t rwords = rlen / unit, wwords = wlen / unit;
    const bool bam = SpiDevice_UsesBam(c, rlen, wlen) && c->pipes != nullptr;
    const zvup_spi_transfer_params tp{n, n < 17 ? 1u : 0u, 1, rwords, wwords,
                                      rlen == 0 ? 1u : wlen == 0 ? 0u : 2u,
                                      bam ? ZVUP_MODE_BAM : ZVUP_MODE_BLOCK};
    // I2C ran on the engine since: its mini-core is in the registers.
    if (switched) zvup_set_mini_core(c->base, ZVUP_MINI_CORE_SPI);
    // Here the write pipe resets, configures and starts the engine through command elements, so
    // the register writes below are skipped. If the settings could not be queued, no data is
    // queued either, but finish still stops the engine.
    if (bam && c->commands) {
        const uint32_t r = queue_settings(c, &dp, &tp);
        return finish(c, r != 0 ? r : bam_move(c, rd, rlen, wr, wlen));
    }
    const uint32_t b = c->base;
    // The parameters are written with the engine in reset and its state valid; RUN follows only
    // after both sets are in.
    if (set_state(b, ZVUP_STATE_RESET) != 0 || wait_valid(b) != 0) return SPI_ERR_RUN_STATE;
    zvup_spi_set_device_params(b, &dp);
    zvup_spi_set_transfer_params(b, &tp);
    if (!bam && c->irq != nullptr) {
        SpiIrq *q = c->irq;
        q->wr = wr;
        q->rd = rd;
        q->wlen = wlen;
        q->rlen = rlen;
        q->out_words = (wlen + 3) / 4;
        q->in_words = (rlen + 3) / 4;
        q->out_done = q->in_done = 0;
        q->out_allowed = 0;
        q->error = 0;
        // With nothing to write there is no output count to wait for, and perform_io would
        // otherwise not see the end of a pure read.
        q->out_reached = wlen == 0;
        q->finished = false;
        // A signal left from an earlier transfer would wake the thread at once and end this one
        // before its data had moved.
        if (bus_os_clear_event(q->done) != BUS_OS_SUCCESS) {
            spi_log(true, "start_transfer: IBUSOS_ClearEvent failed (0x%lx)", SPI_ERR_IRQ);
            return SPI_ERR_IRQ;
        }
        // Set last, once the buffers, counts and flags above belong to this transfer, because it
        // lets the handler and the deferred routine in.
        q->active = true;
        return finish(c, move_by_interrupts(c));
    }
    if (set_state(b, ZVUP_STATE_RUN) != 0 || (bam && wait_valid(b) != 0)) {
        spi_log(true, "timeout waiting for run state to become valid");
        set_state(b, ZVUP_STATE_RESET);
        return SPI_ERR_RUN_STATE;
    }
    if (bam) return finish(c, bam_move(c, rd, rlen, wr, wlen));
    // The data, moved by this thread: output by the blocks the engine asks
    // for, input as it arrives; a round without progress counts towards
    // the time-out.
    const uint32_t out_words = (wlen + 3) / 4, in_words = (rlen + 3) / 4;
    uint32_t out_done = 0, in_done = 0, out_allowed = 0, idle = 0;
    bool out_reached = wlen == 0;
    uint32_t result = 0;
    // Ends when the output is written, the engine has reached its output count and the input is
    // complete. For a pure read the first two hold from the start.
    while (out_done < out_words || !out_reached || in_done < in_words) {
        const uint32_t err = zvup_error_flags(b);
        if (err & 0xBCu) {
            result = SPI_ERR_TIMEOUT | err;
            zvup_ack_error_flags(b, err & ZVUP_ERR_ACK_MASK);
            break;
        }
        const uint32_t op = zvup_op_flags(b);
        if (op & ZVUP_OP_OUTPUT_SERVICE) {
            // The words written stay within the blocks granted so far, as in the interrupt path.
            if (op & ZVUP_OP_OUTPUT_BLOCK_DONE) out_allowed += c->geo.out_block_words;
            if (op & ZVUP_OP_OUTPUT_COUNT_REACHED) out_reached = true;
        }
        if (op & (ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_INPUT_SERVICE))
            zvup_ack_op_flags(b, op & (ZVUP_OP_OUTPUT_SERVICE | ZVUP_OP_INPUT_SERVICE));
        bool progress = false;
        while (out_done < out_words && out_done < out_allowed) {
            zvup_write_output(b, word_at(wr, wlen, out_done++));
            progress = true;
        }
        // The fill level is read once per round; words that arrive during the loop are picked up
        // in the next round.
        for (uint32_t avail = zvup_input_fifo_words(b); avail != 0 && in_done < in_words; --avail) {
            put_word(rd, rlen, in_done++, zvup_read_input(b));
            progress = true;
        }
        if (out_done == out_words && zvup_output_remaining(b, ZVUP_MODE_BLOCK) == 0) out_reached = true;
        // Movement in either direction starts the count afresh, so a long transfer is not cut off
        // while data still flows. It takes 401 rounds in a row without any to time out.
        if (progress) {
            idle = 0;
            continue;
        }
        if (++idle > kPolls) {
            spi_log(true, "wait_for_completion: timeout while polling");
            result = SPI_ERR_TIMEOUT;
            break;
        }
        busywait_us(kPollUs);
    }
    return finish(c, result);
}

}  // namespace

// The engine is SPI's for the transfer; while I2C holds it the transfer is
// refused, the engine untouched.
uint32_t SpiDevice_Transfer(SpiCore *c, const SpiDeviceCfg *cfg, uint8_t *rd, uint32_t rlen, const uint8_t *wr,
                            uint32_t wlen) {
    if (c == nullptr) return SPI_ERR_NULL;
    int switched = 0;
    if (zvup_engine_take(c->base, ZVUP_MINI_CORE_SPI, &switched) != 0) {
        spi_log(true, "SpiDevice_Transfer: the engine is held by I2C (0x%lx)", SPI_ERR_ENGINE_BUSY);
        return SPI_ERR_ENGINE_BUSY;
    }
    // switched tells that I2C used the engine since SPI last did, in which case transfer_on_engine
    // selects the SPI mini-core again.
    const uint32_t r = transfer_on_engine(c, cfg, rd, rlen, wr, wlen, switched != 0);
    // Reached after success and failure alike, since transfer_on_engine returns its errors here;
    // an early return between take and give would lock I2C out.
    zvup_engine_give(c->base, ZVUP_MINI_CORE_SPI);
    return r;
}
