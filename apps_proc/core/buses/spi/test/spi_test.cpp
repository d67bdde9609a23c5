// The SPI master over the serial-engine model: the core's checks and
// arithmetic, the queue, the application interface and the module services.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bam.h"
#include "busywait.h"
#include "dalconfig_spi_bam.h"
#include "clock_testing.h"
#include "smem_test_chip.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "icbarb_testing.h"
#include "memory_map_testing.h"
#include "npa_testing.h"
#include "sim_bam.h"
#include "sim_tlmm.h"
#include "sim_zvup.h"
#include "spi_api.h"
#include "spi_core.h"
#include "spi_testing.h"
#include "ulog_text.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zvapi_spi.h"
#include "zvrt_module_test.h"
#include "zvup_hal.h"
#include "zvup_regs.h"

namespace {

// Exercises the SPI core, the queued driver, the application calls and the module services on a
// simulated chip. Checks cover returned bytes and also the registers, bus votes, pins and BAM
// descriptors a call leaves behind. Tests that need the chip pass their body to run, which first
// clears the state that earlier tests may have left; the command-element test works on plain
// memory instead. Within a body a device is opened or initialised and then powered before data
// moves.
const dsr_test::Records g_dsr_records;
constexpr char kAppClock[] = "gcc_blsp1_zvup1_spi_apps_clk";

// A chip with shared memory, where the pin device keeps its state.
void run(const std::function<void()> &body) {
    smem_test::run([&](smem_test::Chip &) {
        // An emptied log means log_has can match only what this body caused.
        ulog_text::forget_all();
        busywait();
        clock_testing_reset();
        spi_testing_forget();
        spi_zvapi_forget();
        npa_testing_forget_all();
        icbarb_testing_start();   // "/icb/arbiter", on which the bus vote goes
        body();
    });
}

// Matches part of a line, anywhere in the log since run cleared it, so the order of messages is
// not checked.
bool log_has(const std::string &text) {
    for (const std::string &l : ulog_text::lines("SPI_Log"))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The zeroed rest leaves chip select 0, loop-back off and no deassert time, so a test sets only
// what it varies.
SpiDeviceCfg config(uint32_t n, uint32_t hz = 10000000) {
    SpiDeviceCfg c{};
    c.bits_per_word = n;
    c.max_hz = hz;
    c.opt_word10 = 1;
    return c;
}

TEST(SpiCore, ChecksAndArithmetic) {
    // One clock at 10 MHz lasts 100 ns, so 100 ns is one clock.
    EXPECT_EQ(spi_core_test::deassert_clocks(100, 10000000, 0), 1u);
    // 10,000 ns would be 100 clocks; the result stops at 64.
    EXPECT_EQ(spi_core_test::deassert_clocks(10000, 10000000, 0), 64u);
    // The same time as the first case, but a third argument of 1 raises the result from 1 to 2.
    EXPECT_EQ(spi_core_test::deassert_clocks(100, 10000000, 1), 2u);
    run([] {
        SpiCore *core = nullptr;
        ASSERT_EQ(SpiDevice_Init(0x2000048, &core), 0u);
        ASSERT_EQ(SpiDevice_SetPowerState(core, 2), 0u);
        uint8_t buf[8] = {};
        SpiDeviceCfg c = config(12);
        // Seven bytes are no whole number of 12-bit words, whether packed (56 bits) or held in two
        // bytes each.
        EXPECT_EQ(SpiDevice_Transfer(core, &c, nullptr, 0, buf, 7), SPI_ERR_WORD_LENGTH);
        EXPECT_TRUE(log_has("incompatible N (12) and buffer length (7)"));
        c = config(8);
        c.clk_always_on = 1;
        c.cs_keep_asserted = 1;
        // The buffers and lengths are good here, so the refusal comes from the two flags being set
        // together.
        EXPECT_EQ(SpiDevice_Transfer(core, &c, buf, 4, buf, 4), SPI_ERR_CLK_AND_CS);
        // Fresh settings, so the two flags do not cause the errors expected next.
        c = config(8);
        EXPECT_EQ(SpiDevice_Transfer(core, nullptr, buf, 4, buf, 4), SPI_ERR_NULL_CONFIG);
        // Both lengths are 4, so it is the missing pointers that are refused, not an empty
        // transfer.
        EXPECT_EQ(SpiDevice_Transfer(core, &c, nullptr, 4, nullptr, 4), SPI_ERR_NO_BUFFER);
        // The deassert wait as programmed: 10,000 ns at 10 MHz is 64 clocks.
        c.deassert_ns = 10000;
        EXPECT_EQ(SpiDevice_Transfer(core, &c, buf, 4, buf, 4), 0u);
        // The register holds the clocks less one, so 64 is written as 63.
        EXPECT_EQ(in_dword(SIM_ZVUP_BASE(0) + ZVUP_SPI_DEASSERT_WAIT), 63u);
        // BAM only when enabled and the longer length reaches 64 bytes; this
        // device has it off.
        EXPECT_FALSE(SpiDevice_UsesBam(core, 64, 64));
        SpiDevice_DeInit(core);
    });
}

// The order matters: SPI_Read must come before the first zvapi_SPIM_Full_Duplex, which configures
// the device and would replace the defaults under test. The later transfers reuse the same powered
// handle with different settings.
TEST(SpiDriver, ReadBeforeConfigureUsesTheDefaultsAndLoopBackReturnsTheBytes) {
    run([] {
        dal_device_handle h = nullptr;
        ASSERT_EQ(zvapi_SPIM_Open(1, &h), 0);
        icbarb_testing_client vote{};
        EXPECT_EQ(icbarb_testing_get("/node/core/bus/spi/clk", &vote), -1) << "no vote before the power";
        ASSERT_EQ(zvapi_SPIM_Power_On(h), 0);
        // Powered, the device votes the peripheral bus as its configuration
        // says: master 41, slave 0, 76,400,000 both ways.
        ASSERT_EQ(icbarb_testing_get("/node/core/bus/spi/clk", &vote), 0);
        EXPECT_EQ(vote.first_pair.master, 41u);
        EXPECT_EQ(vote.first_pair.slave, 0u);
        EXPECT_EQ(vote.ib, 76400000u);
        EXPECT_EQ(vote.ab, 76400000u);
        // And its pins are in their SPI function (1): clock 7, MOSI 4 and
        // chip select 6 driven, MISO 5 read.
        for (const auto &[pin, output] : std::vector<std::pair<uint32_t, bool>>{{7, true}, {4, true}, {6, true}, {5, false}}) {
            sim_tlmm_pin p{};
            ASSERT_EQ(sim_tlmm_get_pin(pin, &p), 0);
            EXPECT_EQ((p.config & SIM_TLMM_CFG_FUNC_MASK) >> SIM_TLMM_CFG_FUNC_SHIFT, 1u) << pin;
            EXPECT_EQ((p.config & SIM_TLMM_CFG_OE) != 0, output) << pin;
        }
        uint8_t rd[4] = {};
        EXPECT_EQ(SPI_Read(h, rd, 4), int32_t(SPI_DONE));
        clock_testing_state s{};
        ASSERT_EQ(clock_testing_get(kAppClock, &s), 0);
        // The default 6.3 MHz at most: the board's highest SPI rate not above it.
        EXPECT_EQ(s.frequency, 4800000u);
        // The N field holds the word length less one, so 7 means 8-bit words.
        EXPECT_EQ(in_dword(SIM_ZVUP_BASE(0) + ZVUP_CONFIG) & ZVUP_CONFIG_N_MASK, 7u);
        EXPECT_EQ(in_dword(SIM_ZVUP_BASE(0) + ZVUP_SPI_IO_CONTROL) & ZVUP_SPI_IO_CS_MASK, 0u);
        // Full duplex on the loop-back slave (chip select 0), 4 KB.
        std::vector<uint8_t> out(4096), in(4096, 0);
        // Gives 5, 18, 31 and so on. As 13 is odd, 256 neighbouring bytes all differ, so a shifted
        // or repeated byte shows up.
        for (size_t k = 0; k < out.size(); ++k) out[k] = uint8_t(k * 13 + 5);
        const zvapi_SPIM_Config cfg{0, 0, 0, 8, 0, 0, 10000000, 100, 0, 0};
        const zvapi_SPIM_Descriptor d{in.data(), out.data(), uint32_t(out.size())};
        // No callback is given, and the buffers are compared right after the call, so the bytes
        // must be in by the time it returns.
        ASSERT_EQ(zvapi_SPIM_Full_Duplex(h, &cfg, &d, 1, nullptr, nullptr), 0);
        EXPECT_EQ(in, out);
        // Words of 16 bits.
        zvapi_SPIM_Config c16 = cfg;
        c16.bits_per_word = 16;
        // Six bytes make three 16-bit words.
        const zvapi_SPIM_Descriptor d6{in.data(), out.data(), 6};
        // The buffer still equals the output from the 4 KB transfer; without clearing it, a
        // transfer that moved nothing would pass.
        std::fill(in.begin(), in.end(), 0);
        ASSERT_EQ(zvapi_SPIM_Full_Duplex(h, &c16, &d6, 1, nullptr, nullptr), 0);
        EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 6), std::vector<uint8_t>(out.begin(), out.begin() + 6));
        // The flash on chip select 1 answers its id.
        zvapi_SPIM_Config cf = cfg;
        cf.cs = 1;
        // 0x9F is the usual flash command to read the id. The reply starts one byte later, since
        // byte 0 is clocked in while the command goes out, so the check looks at id[1].
        const uint8_t id_cmd[4] = {0x9F, 0, 0, 0};
        uint8_t id[4] = {};
        const zvapi_SPIM_Descriptor di{id, id_cmd, 4};
        ASSERT_EQ(zvapi_SPIM_Full_Duplex(h, &cf, &di, 1, nullptr, nullptr), 0);
        EXPECT_EQ(id[1], 0x5A);
        // Bad configurations.
        zvapi_SPIM_Config bad = cfg;
        // Modes run from 0 to 3, so 4 is the first one refused.
        bad.mode = 4;
        EXPECT_EQ(zvapi_SPIM_Full_Duplex(h, &bad, &d, 1, nullptr, nullptr), ZVAPI_SPIM_ERR_INVALID);
        // A length but no buffer on either side. The log line checked below comes from this call,
        // as a bad mode is refused without logging.
        const zvapi_SPIM_Descriptor none{nullptr, nullptr, 4};
        EXPECT_EQ(zvapi_SPIM_Full_Duplex(h, &cfg, &none, 1, nullptr, nullptr), ZVAPI_SPIM_ERR_INVALID);
        EXPECT_TRUE(log_has("zvapi_SPIM_Full_Duplex() invalid input parameters"));
        EXPECT_EQ(zvapi_SPIM_Power_Off(h), 0);
        EXPECT_EQ(icbarb_testing_get("/node/core/bus/spi/clk", &vote), -1) << "the vote goes with the power";
        for (uint32_t pin : {7u, 4u, 6u, 5u}) {
            sim_tlmm_pin p{};
            ASSERT_EQ(sim_tlmm_get_pin(pin, &p), 0);
            EXPECT_EQ((p.config & SIM_TLMM_CFG_FUNC_MASK) >> SIM_TLMM_CFG_FUNC_SHIFT, 0u) << pin << ": inactive";
        }
        EXPECT_EQ(zvapi_SPIM_Close(h), 0);
        // No device behind instance 7; instance 5 has no properties.
        EXPECT_EQ(zvapi_SPIM_Open(7, &h), ZVAPI_SPIM_ERR_ATTACH);
        EXPECT_EQ(zvapi_SPIM_Open(5, &h), ZVAPI_SPIM_ERR_ATTACH);
        // 25 is above the instance limit of 24, so it fails as an argument and not as an attach.
        EXPECT_EQ(zvapi_SPIM_Open(25, &h), ZVAPI_SPIM_ERR_INVALID);
    });
}

// Data (or command) descriptors the serial BAM processed on the engines'
// pipes.
uint32_t bam_descriptors(bool commands) {
    uint32_t n = 0;
    for (const SimBam::Descriptor &d : sim_chip_bam(SIM_BAM_SERIAL_BASE)->descriptor_log())
        if ((d.pipe == SIM_ZVUP_BAM_TX_PIPE || d.pipe == SIM_ZVUP_BAM_RX_PIPE) &&
            ((d.flags & (sim_bam::kDescCommand >> 24)) != 0) == commands)
            ++n;
    return n;
}

// Seed 64 gives 64, 93, 122 and so on. The bytes repeat only after 256, and another seed shifts
// the whole run, so data from another case is told apart.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = uint8_t(k * 29 + seed);
    return v;
}

TEST(SpiCore, WithBamOnSixtyThreeBytesRunInBlockModeAndSixtyFourByBam) {
    run([] {
        // Memory map and BAM driver come up before any SPI device is initialised.
        kernel_boot_test::memory_map_up(0x81900000);
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        // Kept so the last lines can put it back; the selection is global and would otherwise
        // reach later tests.
        const dal_db_select *shipped = dal_sys_config_get();
        // Must precede SpiDevice_Init, so that the devices come up with the BAM configuration.
        dal_sys_config_set(dalconfig_spi_bam_select());
        // Instance 1 programs the engine itself; instance 2 by command
        // elements on the write pipe.
        struct Device {
            dal_device_id id;
            // Number of the engine whose register base the state check reads.
            uint32_t engine;
            bool commands;
        };
        for (const Device &dev : {Device{0x2000048, 0, false}, Device{0x20000B9, 1, true}}) {
            SCOPED_TRACE(testing::Message() << "engine " << dev.engine);
            SpiCore *core = nullptr;
            ASSERT_EQ(SpiDevice_Init(dev.id, &core), 0u);
            ASSERT_EQ(SpiDevice_SetPowerState(core, 2), 0u);
            EXPECT_FALSE(SpiDevice_UsesBam(core, 63, 63));
            // The longer of the two lengths decides, so one side of 64 is enough even if the other
            // is 0.
            EXPECT_TRUE(SpiDevice_UsesBam(core, 0, 64));
            SpiDeviceCfg c = config(8);
            // Returns the output inside the engine, so both engines can be checked without a
            // slave.
            c.loopback = 1;
            struct Case {
                // Bits per word, then the read and write lengths in bytes.
                uint32_t n, rlen, wlen;
                bool bam;
            };
            // Full duplex, unequal lengths (the input counted, or following
            // the output), read and write only, words of 16 and 32 bits, 4 KB.
            for (const Case &k : {Case{8, 63, 63, false}, Case{8, 64, 64, true}, Case{8, 100, 64, true},
                                  Case{8, 64, 100, true}, Case{8, 80, 0, true}, Case{8, 0, 80, true},
                                  Case{16, 96, 96, true}, Case{32, 128, 128, true}, Case{8, 4096, 4096, true}}) {
                SCOPED_TRACE(testing::Message() << k.n << " bits, read " << k.rlen << ", write " << k.wlen);
                c.bits_per_word = k.n;
                // The read length serves as the seed, so cases with different read lengths send
                // different bytes.
                const std::vector<uint8_t> out = pattern(k.wlen, k.rlen);
                // Filled with 0xEE and not 0, because zeros are the expected bytes past the
                // output's end and unwritten ones must not look right.
                std::vector<uint8_t> in(k.rlen, 0xEE);
                // The counts below must cover this transfer alone.
                sim_chip_bam(SIM_BAM_SERIAL_BASE)->clear_logs();
                ASSERT_EQ(SpiDevice_Transfer(core, &c, k.rlen ? in.data() : nullptr, k.rlen,
                                             k.wlen ? out.data() : nullptr, k.wlen),
                          0u);
                // The data descriptors show which way the bytes really went, not just what
                // SpiDevice_UsesBam answers.
                EXPECT_EQ(bam_descriptors(false) != 0, k.bam);
                // Two command descriptors for each BAM transfer on the device that uses command
                // elements, whatever the length, and none in block mode.
                EXPECT_EQ(bam_descriptors(true), k.bam && dev.commands ? 2u : 0u);
                // The loop-back returns what went out, zeros past its end.
                std::vector<uint8_t> want(k.rlen, 0);
                // Reading 100 after writing 64 expects 64 bytes of the pattern and 36 zeros. With
                // nothing written, all 80 are zeros.
                std::copy_n(out.begin(), std::min(k.rlen, k.wlen), want.begin());
                EXPECT_EQ(in, want);
                // The engine must be back in reset after each transfer, so the next case does not
                // start from a running one.
                EXPECT_EQ(zvup_get_state(SIM_ZVUP_BASE(dev.engine)), ZVUP_STATE_RESET);
            }
            SpiDevice_DeInit(core);
        }
        dal_sys_config_set(shipped);
        bam_drv_deinit();
    });
}

// Builds the elements for one whole transfer in order: core mode, device settings, transfer
// settings, run. Nothing is executed; the test reads the array back.
TEST(SpiCore, CommandElementsCarryTheSettingsUnderTheirMasks) {
    constexpr uint32_t kPhys = 0x078B5000;
    bam_cmd_element e[16] = {};
    // Room for 16 elements, with the index and the byte size starting at 0.
    zvup_cmd_desc d{e, 16, 0, 0};
    const zvup_spi_device_params dp{1, 0, 0, 0, 1, 1, 2, 100, 0, 1};
    const zvup_spi_transfer_params tp{16, 1, 1, 8, 8, 2, ZVUP_MODE_BAM};
    ASSERT_EQ(zvup_cmd_core_mode(&d, kPhys, ZVUP_MINI_CORE_SPI), 0u);
    ASSERT_EQ(zvup_cmd_spi_device_params(&d, kPhys, &dp), 0u);
    ASSERT_EQ(zvup_cmd_spi_transfer_params(&d, kPhys, &tp), 0u);
    ASSERT_EQ(zvup_cmd_state(&d, kPhys, ZVUP_STATE_RUN), 0u);
    // One element for the core mode, four for the device, four for the transfer and one for the
    // state.
    EXPECT_EQ(d.index, 10u);
    // Ten elements of 16 bytes each.
    EXPECT_EQ(d.size, 160u);
    struct Want {
        // Offset from the engine's base, the value, and the bits the element may change.
        uint32_t reg, data, mask;
    };
    // Core mode; configuration (phase 0, loop-back, bit 5), I/O control
    // (polarity 1, chip select 2 kept asserted with its polarity bit), the
    // deassert wait capped at 63, the service mask; N and both directions,
    // BAM both ways with packing and the bit shift, the counts (input 0: it
    // equals the output); RUN.
    const Want want[] = {{ZVUP_CONFIG, 0x100, 0xF00},         {ZVUP_SPI_CONFIG, 0x320, 0x320},
                         {ZVUP_SPI_IO_CONTROL, 0x548, 0x7FC}, {ZVUP_SPI_DEASSERT_WAIT, 63, 0x3F},
                         {ZVUP_OPERATIONAL_MASK, 0x300, 0x300}, {ZVUP_CONFIG, 15, 0xDF},
                         {ZVUP_IO_MODES, 0x1FC00, 0x1FC00},    {ZVUP_OUTPUT_COUNT, 0, 0xFFFF},
                         {ZVUP_INPUT_COUNT, 0, 0xFFFF},        {ZVUP_STATE, 1, 3}};
    // The order is part of the check. ZVUP_CONFIG appears twice, under 0xF00 and 0xDF, which share
    // no bit, so the later write leaves the core mode alone; RUN comes last, after the settings.
    for (uint32_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        // Only the low 24 bits of the address fit: 0x078B5000 becomes 0x8B5000 before the offset
        // counts.
        EXPECT_EQ(e[k].word0, (kPhys + want[k].reg) & 0xFFFFFFu);
        EXPECT_EQ(e[k].data, want[k].data);
        EXPECT_EQ(e[k].mask, want[k].mask);
    }
    // No record, no buffer, or no room: refused, nothing written.
    EXPECT_EQ(zvup_cmd_state(nullptr, kPhys, ZVUP_STATE_RESET), 1u);
    zvup_cmd_desc none{nullptr, 16, 0, 0};
    EXPECT_EQ(zvup_cmd_state(&none, kPhys, ZVUP_STATE_RESET), 1u);
    // Two places are free (12 less 10) but the transfer settings need four.
    zvup_cmd_desc full{e, 12, 10, 160};
    EXPECT_EQ(zvup_cmd_spi_transfer_params(&full, kPhys, &tp), 1u);
    // An unmoved index shows that the set is refused whole and not cut short.
    EXPECT_EQ(full.index, 10u);
}

// What the callback leaves for the test. Atomic because the test polls it while transfers are
// still completing.
struct Done {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> last{0};
};

void on_done(uint32_t status, void *ctx) {
    auto *d = static_cast<Done *>(ctx);
    // Stored before the count goes up, so a test that has seen the last call also sees its status.
    d->last = status;
    ++d->calls;
}

// Starts transfers without waiting between them until the ring is full, checks the refusals, then
// lets it drain and checks every result.
TEST(SpiDriver, TheThirteenthQueuedTransferFindsTheRingFull) {
    run([] {
        dal_device_handle h = nullptr;
        ASSERT_EQ(zvapi_SPIM_Open(1, &h), 0);
        ASSERT_EQ(zvapi_SPIM_Power_On(h), 0);
        Done done;
        // Each transfer has its own buffers, as they stay in use until its callback.
        uint8_t out[SPI_QUEUE_ENTRIES][4] = {}, in[SPI_QUEUE_ENTRIES][4] = {};
        uint32_t ids[SPI_QUEUE_ENTRIES] = {};
        for (uint32_t k = 0; k < SPI_QUEUE_ENTRIES; ++k) {
            // The first byte carries the transfer's number, so a reply landing in the wrong buffer
            // is noticed.
            out[k][0] = uint8_t(k);
            SpiTransfer t{4, 4, nullptr, 1, {0, 0}};
            ASSERT_EQ(SPI_StartTransferAsync(h, &t, in[k], 4, out[k], 4, &ids[k], on_done, &done), int32_t(SPI_QUEUED));
        }
        SpiTransfer t{4, 4, nullptr, 1, {0, 0}};
        EXPECT_EQ(SPI_StartTransferAsync(h, &t, in[0], 4, out[0], 4, nullptr, on_done, &done), int32_t(SPI_QUEUE_FULL));
        // There is nothing to transfer either, but the full ring is reported first. The same call
        // on the drained ring, at the end, gives SPI_NOTHING.
        EXPECT_EQ(SPI_StartTransferAsync(h, &t, nullptr, 0, nullptr, 0, nullptr, on_done, &done), int32_t(SPI_QUEUE_FULL));
        while (done.calls.load() < SPI_QUEUE_ENTRIES) tx_thread_sleep(1);
        EXPECT_EQ(done.last.load(), SPI_DONE);
        for (uint32_t k = 0; k < SPI_QUEUE_ENTRIES; ++k) {
            EXPECT_EQ(in[k][0], uint8_t(k));
            // An id can still be asked about after its transfer has finished.
            EXPECT_EQ(SPI_GetTransferStatus(h, ids[k]), int32_t(SPI_DONE));
        }
        // 999 stands for an id that was not handed out.
        EXPECT_EQ(SPI_GetTransferStatus(h, 999), int32_t(SPI_UNKNOWN_ID));
        EXPECT_EQ(SPI_StartTransferAsync(h, &t, nullptr, 0, nullptr, 0, nullptr, on_done, &done), int32_t(SPI_NOTHING));
        zvapi_SPIM_Close(h);
    });
}

// Goes through the dispatcher as a module would, with the handle, settings and buffers in module
// memory. None of the transfer cases gets as far as starting the engine.
TEST(SpiDriver, ModuleCallsCheckCallbackHandleAndBuffers) {
    using zvapi_test::call;
    using zvrt_module_test::Module;
    run([] {
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        Module m;
        constexpr uint32_t kHandle = zvrt_module_test::kData;
        // Spaced so that handle, configuration, descriptor and the 4-byte buffers do not overlap.
        constexpr uint32_t kCfg = kHandle + 0x10, kDesc = kHandle + 0x40, kRx = kHandle + 0x100, kTx = kHandle + 0x200;
        ASSERT_EQ(call(ZVAPI_SPIM_OPEN, 1, kHandle), 0);
        // The open call returns only a status; the handle number is written to the address the
        // module gave.
        const uint32_t handle = Module::get<uint32_t>(kHandle);
        ASSERT_EQ(call(ZVAPI_SPIM_POWER_ON, handle), 0);
        Module::put(kCfg, zvapi_SPIM_Config{0, 0, 0, 8, 0, 0, 10000000, 100, 0, 0});
        // One past the last byte of the module's data, so 4 bytes from end - 2 have two inside and
        // two outside.
        const uint32_t end = zvrt_module_test::kDataEnd + 1;
        struct Case {
            const char *what;
            uint32_t handle, callback, rx, tx, length;
            int32_t result;
        };
        // Each row breaks one thing and keeps the rest good, so the result points at that check.
        // The missing callback is tested after the buffers, which is why that row needs good ones.
        const Case cases[] = {
            {"no callback", handle, 0, kRx, kTx, 4, -1},
            {"zero length", handle, zvrt_module_test::kCode, kRx, kTx, 0, ZVAPI_SPIM_ERR_INVALID},
            {"kernel buffer", handle, zvrt_module_test::kCode, zvrt_module_test::kKernelData, kTx, 4,
             ZVAPI_SPIM_ERR_MODULE_BUFFER},
            {"buffer past the module's end", handle, zvrt_module_test::kCode, kRx, end - 2, 4,
             ZVAPI_SPIM_ERR_MODULE_BUFFER},
            {"null buffer", handle, zvrt_module_test::kCode, 0, kTx, 4, ZVAPI_SPIM_ERR_MODULE_BUFFER},
            {"handle never opened", handle + 1, zvrt_module_test::kCode, kRx, kTx, 4, ZVAPI_SPIM_ERR_INVALID},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Same order as the service reads it: read address, write address, length.
            const uint32_t desc[3] = {c.rx, c.tx, c.length};
            Module::put(kDesc, desc);
            EXPECT_EQ(call(ZVAPI_SPIM_FULL_DUPLEX, c.handle, c.callback, {kCfg, kDesc}), c.result);
        }
        // An id that no service has falls to the dispatcher's default.
        EXPECT_EQ(call(ZVAPI_SPIM_FULL_DUPLEX + 5, handle), -1);
        EXPECT_EQ(call(ZVAPI_SPIM_CLOSE, handle), 0);
        // The first close took the number out of the table, so the second finds no handle.
        EXPECT_EQ(call(ZVAPI_SPIM_CLOSE, handle), ZVAPI_SPIM_ERR_INVALID);
    });
}

}  // namespace
