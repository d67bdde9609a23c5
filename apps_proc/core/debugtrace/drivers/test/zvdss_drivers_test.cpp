// The trace block drivers over the chip's models: what they write, in the
// order the models log it, and their refusals.
#include "memory_map_testing.h"
#include "zvdss_drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "sim_trace.h"
#include "tmc.h"
#include "zvdss_hw.h"
#include "zvrt_mem.h"

namespace {

constexpr uint32_t kImageEnd = 0x81900000u;

// Runs the body inside a simulated chip with the memory map up. The log is emptied just before the
// body, so a test sees only what it caused itself. An ASSERT in the body leaves the body alone,
// not the TEST around it.
template <typename F>
void on_chip(F body, bool debug = true) {
    sim_chip_config config = {};
    config.irq_fd = -1;
    config.debug_disabled = debug ? 0 : 1;
    dalsys_test::run(
        [&] {
            kernel_boot_test::memory_map_up(kImageEnd);
            sim_trace::take_log();
            body();
        },
        &config);
}

// A failed attach is recorded but does not stop the test; the handle returned is then whatever the
// attach left, null at the start.
dal_device_handle attach_id(dal_device_id id) {
    dal_device_handle h = nullptr;
    EXPECT_EQ(dal_device_attach_ex(nullptr, id, ZVDSS_INTERFACE_VERSION, &h), DAL_SUCCESS);
    return h;
}

dal_device_handle attach_name(const char *name) {
    dal_device_handle h = nullptr;
    EXPECT_EQ(dal_string_device_attach_ex(name, ZVDSS_INTERFACE_VERSION, &h), DAL_SUCCESS);
    return h;
}

// Every write a block took lies between its unlock and its lock.
void expect_writes_unlocked(const std::vector<std::string> &log) {
    // Names of the blocks open at this point; several may be open at once, and a block unlocked
    // twice is listed twice.
    std::vector<std::string> unlocked;
    for (const std::string &l : log) {
        if (l.rfind("unlock ", 0) == 0) {
            unlocked.push_back(l.substr(7));
        } else if (l.rfind("lock ", 0) == 0) {
            // A lock must match an earlier unlock of the same block. The assertion also guards the
            // erase, which may not be given end().
            auto it = std::find(unlocked.begin(), unlocked.end(), l.substr(5));
            ASSERT_NE(it, unlocked.end()) << l;
            unlocked.erase(it);
        } else if (l.find(" = ") != std::string::npos) {
            // A write line begins with its block's name, as in "STM +0xe00 = 0xffffffff", so the
            // text before the first space is the block.
            const std::string block = l.substr(0, l.find(' '));
            EXPECT_NE(std::find(unlocked.begin(), unlocked.end(), block), unlocked.end()) << l;
        }
        // A write ignored by a locked block carries no " = " and would slip past the branch above,
        // so it is looked for in every line.
        EXPECT_EQ(l.find("ignored"), std::string::npos) << l;
    }
    // A block still listed was never locked again.
    EXPECT_TRUE(unlocked.empty());
}

// Matches whole lines and says nothing of their order.
bool has(const std::vector<std::string> &log, const std::string &line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(ZvdssStm, FirstEnableProgramsTheBlockBetweenUnlockAndLock) {
    on_chip([] {
        dal_device_handle stm = attach_id(ZVDSS_DEVICE_ID_STM);
        ASSERT_EQ(zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_ENABLE, 1), DAL_SUCCESS);
        // Taking the log also empties it, so each later call returns only what came since.
        const std::vector<std::string> log = sim_trace::take_log();
        expect_writes_unlocked(log);
        EXPECT_TRUE(has(log, "STM +0xe00 = 0xffffffff"));
        EXPECT_TRUE(has(log, "STM +0xe90 = 0x00000ffc"));           // synchronisation
        // The id sits from bit 16: 16 << 16 is 0x00100000, and the low two bits are stamps and on.
        EXPECT_TRUE(has(log, "STM +0xe80 = 0x00100003"));           // trace id 16, stamps, on
        uint32_t on = 0;
        EXPECT_EQ(zvdss_stm_drv_get(stm, ZVDSS_STM_CTL_ENABLE, &on), DAL_SUCCESS);
        EXPECT_EQ(on, 1u);
        EXPECT_EQ(zvdss_stm_drv_get(stm, 3, &on), DAL_ERROR);
        // A second enabling programs nothing again.
        ASSERT_EQ(zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_ENABLE, 0), DAL_SUCCESS);
        ASSERT_EQ(zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_ENABLE, 1), DAL_SUCCESS);
        EXPECT_FALSE(has(sim_trace::take_log(), "STM +0xe90 = 0x00000ffc"));
        // Power-of-two synchronisation clamps to 12..27; 0 changes nothing.
        zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_SYNC_POWER_OF_TWO, 40);
        zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_SYNC_BYTES, 0);
        const auto l2 = sim_trace::take_log();
        EXPECT_TRUE(has(l2, "STM +0xe90 = 0x0000106c"));
        // One write to the register for two calls: the zero byte count wrote nothing.
        EXPECT_EQ(std::count_if(l2.begin(), l2.end(), [](const std::string &s) { return s.find("+0xe90") != std::string::npos; }), 1);
        // A write without the unlock is ignored, and said so.
        out_dword(ZVDSS_STM_PHYS + ZVDSS_STM_TCSR, 0);
        EXPECT_TRUE(has(sim_trace::take_log(), "STM locked write +0xe80 ignored"));
        // The enabling bit is still set, so the ignored write of 0 really had no effect.
        EXPECT_EQ(in_dword(ZVDSS_STM_PHYS + ZVDSS_STM_TCSR) & 1u, 1u);
    });
}

// The refusal comes at attach time with an error of its own, and the caller's handle stays null.
TEST(ZvdssStm, AChipWithoutDebuggingRefusesTheStm) {
    on_chip(
        [] {
            dal_device_handle h = nullptr;
            EXPECT_EQ(dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_STM, ZVDSS_INTERFACE_VERSION, &h),
                      ZVDSS_STM_ERROR_NO_DEBUG);
            EXPECT_EQ(h, nullptr);
        },
        false);
}

TEST(ZvdssCti, MapChecksTriggerChannelKindAndName) {
    on_chip([] {
        dal_device_handle cti = attach_name(ZVDSS_CTI_DEVICE_NAME);
        // The first four cases each spoil one argument, using the first value out of range where
        // there is a range: trigger 8 and channel 4. The last two are good mappings, which the
        // checks below build on.
        struct {
            const char *name;
            uint32_t kind, trigger, channel;
            dal_result want;
        } cases[] = {
            {"cti0", ZVDSS_CTI_IN, 8, 0, ZVDSS_CTI_ERROR_TRIGGER},
            {"cti0", ZVDSS_CTI_IN, 0, 4, ZVDSS_CTI_ERROR_CHANNEL},
            {"cti0", 2, 0, 0, ZVDSS_CTI_ERROR_KIND},
            {"cti9", ZVDSS_CTI_IN, 0, 0, ZVDSS_CTI_ERROR_NAME},
            {"cti3", ZVDSS_CTI_IN, 7, 3, DAL_SUCCESS},
            {"modem-cpu0", ZVDSS_CTI_OUT, 2, 1, DAL_SUCCESS},
        };
        for (const auto &c : cases)
            EXPECT_EQ(zvdss_cti_map_op(cti, c.name, c.kind, c.trigger, c.channel), c.want) << c.name;
        const auto log = sim_trace::take_log();
        expect_writes_unlocked(log);
        // Input trigger 7 has its enable word at 0x20 + 7 * 4 = 0x3c, and channel 3 is bit 3,
        // hence 8.
        EXPECT_TRUE(has(log, "cti3 +0x03c = 0x00000008"));
        EXPECT_TRUE(has(log, "cti3 +0x000 = 0x00000001"));
        uint32_t count = 0, words[8] = {};
        // The query returns one channel mask per trigger, so the last word holds the 8 just
        // mapped.
        EXPECT_EQ(zvdss_cti_query_op(cti, "cti3", ZVDSS_CTI_IN, 8, &count, words), DAL_SUCCESS);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(words[7], 8u);
        // Room for seven words is too little for eight triggers, and the call fails.
        EXPECT_EQ(zvdss_cti_query_op(cti, "cti3", ZVDSS_CTI_IN, 7, &count, words), DAL_ERROR);
        EXPECT_EQ(zvdss_cti_unmap_op(cti, "cti3", ZVDSS_CTI_IN, 7, 3), DAL_SUCCESS);
        EXPECT_EQ(in_dword(ZVDSS_CTI_PHYS(3) + ZVDSS_CTI_INEN(7)), 0u);
        EXPECT_EQ(zvdss_cti_trigger_op(cti, "cti1", 2, ZVDSS_CTI_PULSE), DAL_SUCCESS);
        // Channel 2 goes out as the bit 1 << 2.
        EXPECT_TRUE(has(sim_trace::take_log(), "cti1 pulse 0x04"));
        // The name "all" reaches the modem's block too, where output trigger 2 was mapped above.
        EXPECT_EQ(zvdss_cti_reset_op(cti, "all"), DAL_SUCCESS);
        EXPECT_EQ(in_dword(ZVDSS_CTI_MODEM_PHYS + ZVDSS_CTI_OUTEN(2)), 0u);
        EXPECT_EQ(zvdss_cti_reset_op(cti, "nothing"), ZVDSS_CTI_ERROR_NAME);
    });
}

TEST(ZvdssStimulusPorts, PortsComeFromOnePageWhichGoesWithItsLastPort) {
    on_chip([] {
        dal_device_handle ports = attach_id(ZVDSS_DEVICE_ID_STM_PORTS);
        // The ports handed out start at number 10240, each 256 bytes wide.
        const uint32_t page = ZVDSS_STIMULUS_PHYS + 10240 * 256;
        std::vector<uint32_t> got;
        // Sixteen ports of 256 bytes fill exactly one 4,096-byte page, so all of them must come
        // from the same mapping.
        for (int i = 0; i < 16; ++i) {
            uint32_t a = 0;
            ASSERT_EQ(zvdss_stm_alloc_port(ports, &a), DAL_SUCCESS);
            got.push_back(a);
        }
        EXPECT_EQ(got.front(), page);
        EXPECT_EQ(got.back(), page + 15 * 256);
        zvrt_mem_region r = nullptr;
        EXPECT_EQ(zvrt_mem_region_query(&r, ZVRT_MEM_ADDR_NONE, page), ZVRT_EOK);
        // The lowest free port is handed out again.
        EXPECT_EQ(zvdss_stm_free_port(ports, got[5]), DAL_SUCCESS);
        uint32_t again = 0;
        EXPECT_EQ(zvdss_stm_alloc_port(ports, &again), DAL_SUCCESS);
        EXPECT_EQ(again, got[5]);
        // Not a port of ours, or one not in use.
        EXPECT_EQ(zvdss_stm_free_port(ports, page + 3), DAL_ERROR);
        EXPECT_EQ(zvdss_stm_free_port(ports, 0x1000), DAL_ERROR);
        // got[5] was handed out again above, so all sixteen are in use here and each free must
        // succeed.
        for (uint32_t a : got) EXPECT_EQ(zvdss_stm_free_port(ports, a), DAL_SUCCESS);
        EXPECT_EQ(zvdss_stm_free_port(ports, got[0]), DAL_ERROR);
        // The block's last port freed: its page is unmapped.
        EXPECT_NE(zvrt_mem_region_query(&r, ZVRT_MEM_ADDR_NONE, page), ZVRT_EOK);
    });
}

TEST(ZvdssFunnel, InitOpensTheStmPathAndPathsSwitchByName) {
    on_chip([] {
        dal_device_handle f = attach_id(ZVDSS_DEVICE_ID_FUNNEL);
        // No path has been asked for yet: attaching alone has set the STM's bits, bit 7 in funnel
        // 0 and bit 0 in funnel 2.
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL0_PHYS + ZVDSS_FUNNEL_CTRL) & 0x80u, 0x80u);
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL2_PHYS + ZVDSS_FUNNEL_CTRL) & 0x01u, 0x01u);
        zvdss_funnel_control c{"port_apps_etm", 1};
        EXPECT_EQ(zvdss_funnel_control_op(f, ZVDSS_FUNNEL_CTL_ENABLE, &c), DAL_SUCCESS);
        // Cleared first, so the 1 read afterwards can only come from the driver.
        c.value = 0;
        EXPECT_EQ(zvdss_funnel_control_op(f, ZVDSS_FUNNEL_CTL_STATUS, &c), DAL_SUCCESS);
        EXPECT_EQ(c.value, 1u);
        // The same control with value 0 switches the path off.
        c.value = 0;
        EXPECT_EQ(zvdss_funnel_control_op(f, ZVDSS_FUNNEL_CTL_ENABLE, &c), DAL_SUCCESS);
        EXPECT_EQ(zvdss_funnel_control_op(f, ZVDSS_FUNNEL_CTL_STATUS, &c), DAL_SUCCESS);
        EXPECT_EQ(c.value, 0u);
        // Disabling clears the source's own hop only.
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL2_PHYS + ZVDSS_FUNNEL_CTRL) & 0x02u, 0x02u);
        zvdss_funnel_control bad{"invalid", 1};
        EXPECT_EQ(zvdss_funnel_control_op(f, ZVDSS_FUNNEL_CTL_ENABLE, &bad), DAL_ERROR);
        EXPECT_EQ(zvdss_funnel_disable_all_op(f), DAL_SUCCESS);
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL0_PHYS + ZVDSS_FUNNEL_CTRL) & 0xFFu, 0u);
        expect_writes_unlocked(sim_trace::take_log());
    });
}

TEST(ZvdssHwevent, WritesOnlyInsideTheAllowedRanges) {
    on_chip([] {
        dal_device_handle h = attach_name(ZVDSS_HWEVENT_DEVICE_NAME);
        // Starts at a value that is none of the expected ones, so a status left unwritten would
        // show.
        uint32_t status = 99;
        // A refused register is not a failed call: the result is DAL_SUCCESS and the refusal is in
        // the status.
        EXPECT_EQ(zvdss_hwevent_set_register(h, 0x06001030, 1, &status), DAL_SUCCESS);
        EXPECT_EQ(status, uint32_t(ZVDSS_HWEVENT_NOT_ALLOWED));
        // An allowed register of an unlock range: written between unlock and lock.
        EXPECT_EQ(zvdss_hwevent_set_register(h, 0x06001024, 0xAB, &status), DAL_SUCCESS);
        EXPECT_EQ(status, uint32_t(ZVDSS_HWEVENT_OK));
        EXPECT_EQ(in_dword(0x06001024), 0xABu);
        EXPECT_EQ(zvdss_hwevent_set_register(h, 0x0600102C, 0xCD, &status), DAL_SUCCESS);
        EXPECT_EQ(in_dword(0x0600102C), 0xCDu);
        expect_writes_unlocked(sim_trace::take_log());
        // A check returning 0 makes the driver refuse even a register it has just written.
        zvdss_hwevent_set_debug_check([] { return 0; });
        EXPECT_EQ(zvdss_hwevent_set_register(h, 0x06001024, 1, &status), DAL_SUCCESS);
        EXPECT_EQ(status, uint32_t(ZVDSS_HWEVENT_NO_DEBUG));
        // The test's check is taken away again before the configuration is applied.
        zvdss_hwevent_set_debug_check(nullptr);
        EXPECT_EQ(zvdss_hwevent_apply_config(h), DAL_SUCCESS);
    });
}

// Packets through the STM, the funnels and the buffer; read back by the
// controller's driver.
TEST(ZvdssTmc, TheBufferKeepsPacketsAndAReadStopsAtTheEndWord) {
    on_chip([] {
        dal_device_handle stm = attach_id(ZVDSS_DEVICE_ID_STM);
        // The handle isn't needed: attaching opens the STM's way through the funnels, without
        // which no packet would reach the buffer.
        attach_id(ZVDSS_DEVICE_ID_FUNNEL);
        dal_device_handle tmc = attach_name(TMC_DEVICE_NAME);
        EXPECT_EQ(tmc_set_mode(tmc, 5), DAL_ERROR);
        EXPECT_EQ(tmc_set_mode(tmc, 7), DAL_ERROR);
        uint8_t buf[256];
        uint32_t count = 0;
        EXPECT_EQ(tmc_read(tmc, buf, sizeof buf, &count), DAL_ERROR);   // capture off
        // The mode is chosen, then the capture started, then the STM switched on, so the buffer is
        // already taking data when the first packet comes.
        ASSERT_EQ(tmc_set_mode(tmc, TMC_MODE_ETB), DAL_SUCCESS);
        ASSERT_EQ(tmc_enable(tmc), DAL_SUCCESS);
        ASSERT_EQ(zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_ENABLE, 1), DAL_SUCCESS);
        const uint32_t port = ZVDSS_STIMULUS_PHYS + 5 * 256;
        out_dword(port + ZVDSS_SP_DATA_MARKER_TS, 0x1180);
        out_byte(port + ZVDSS_SP_DATA, 0x42);
        ASSERT_EQ(tmc_read(tmc, buf, sizeof buf, &count), DAL_SUCCESS);
        ASSERT_EQ(count, 24u);   // a stamped marker (4 words), a byte (2)
        // Puts a word together from four bytes, lowest first. The top byte is made unsigned before
        // its shift by 24, since as an int it could overflow.
        auto w = [&](int i) { return uint32_t(buf[4 * i]) | buf[4 * i + 1] << 8 | buf[4 * i + 2] << 16 | uint32_t(buf[4 * i + 3]) << 24; };
        // The port number, 5, stands in the upper half of each packet's first word. Words 2 and 3,
        // the rest of the stamped marker, are not compared.
        EXPECT_EQ(w(0), 0x00051019u);
        EXPECT_EQ(w(1), 0x1180u);
        EXPECT_EQ(w(4), 0x00051000u);
        EXPECT_EQ(w(5), 0x42u);
        // A smaller buffer is filled and no more.
        ASSERT_EQ(tmc_read(tmc, buf, 8, &count), DAL_SUCCESS);
        EXPECT_EQ(count, 8u);
        // The STM's path closed: nothing more arrives.
        out_dword(ZVDSS_FUNNEL2_PHYS + ZVDSS_LOCK_ACCESS, ZVDSS_UNLOCK_KEY);
        out_dword(ZVDSS_FUNNEL2_PHYS + ZVDSS_FUNNEL_CTRL, 0);
        out_dword(port + ZVDSS_SP_DATA, 7);
        ASSERT_EQ(tmc_read(tmc, buf, sizeof buf, &count), DAL_SUCCESS);
        EXPECT_EQ(count, 24u);
        // The six words are the marker's four and the byte's two; the 7 sent after the path closed
        // is not among them.
        EXPECT_EQ(sim_trace::capture().size(), 6u);
    });
}

TEST(ZvdssTmc, TheRouterWritesItsRingInMemoryOldestPacketFirst) {
    on_chip([] {
        dal_device_handle stm = attach_id(ZVDSS_DEVICE_ID_STM);
        attach_id(ZVDSS_DEVICE_ID_FUNNEL);
        dal_device_handle tmc = attach_name(TMC_DEVICE_NAME);
        ASSERT_EQ(tmc_set_mode(tmc, TMC_MODE_ETR_MEMORY), DAL_SUCCESS);
        ASSERT_EQ(tmc_set_etr_buffer(tmc, 0x81300000u, 16), DAL_SUCCESS);   // 16 words
        ASSERT_EQ(tmc_enable(tmc), DAL_SUCCESS);
        ASSERT_EQ(zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_ENABLE, 1), DAL_SUCCESS);
        // Stamps would lengthen the packets; without them each is a first word and a data word,
        // which the counts below rely on.
        ASSERT_EQ(zvdss_stm_drv_control(stm, ZVDSS_STM_CTL_TIMESTAMPS, 0), DAL_SUCCESS);
        // Two-word packets: the ring keeps the newest eight.
        for (uint32_t i = 0; i < 11; ++i) out_dword(ZVDSS_STIMULUS_PHYS + ZVDSS_SP_DATA_TS, i);
        const std::vector<uint32_t> c = sim_trace::capture();
        ASSERT_EQ(c.size(), 16u);
        // Word 0 opens the oldest packet kept and word 1 is its data. Reading through the driver
        // gives the same order, with that data at byte 4.
        EXPECT_EQ(c[1], 3u);
        EXPECT_EQ(c[15], 10u);
        uint8_t buf[128];
        uint32_t count = 0;
        ASSERT_EQ(tmc_read(tmc, buf, sizeof buf, &count), DAL_SUCCESS);
        EXPECT_EQ(count, 64u);
        EXPECT_EQ(buf[4], 3u);
    });
}

}  // namespace

namespace {

// Takes a word number, not an offset: word 480 is at byte 0x780. It reads the chip directly, so
// the driver's results are checked against the registers themselves.
uint32_t tpdm_word(uint32_t n) { return in_dword(ZVDSS_TPDM_PHYS + 4 * n); }

}  // namespace

TEST(ZvdssTpda, InitProgramsTheAggregatorAndAPortOpensItsFunnelPath) {
    on_chip([] {
        dal_device_handle a = attach_name(ZVDSS_TPDA_DEVICE_NAME);
        const std::vector<std::string> init = sim_trace::take_log();
        expect_writes_unlocked(init);
        // The id is shifted by 7: 65 * 128 = 0x2080, and bit 0 enables.
        EXPECT_TRUE(has(init, "tpda +0x004 = 0x00002081"));   // ATB id 65, enabled
        EXPECT_TRUE(has(init, "tpda +0x008 = 0x00000fff"));   // sync every 4,095 bytes
        EXPECT_TRUE(has(init, "tpda +0x00c = 0x00927c00"));   // 9,600,000
        attach_id(ZVDSS_DEVICE_ID_FUNNEL);
        // Drops what attaching the funnels logged, so the later check covers only the port calls.
        sim_trace::take_log();
        EXPECT_EQ(zvdss_tpda_enable_port(a, "zvdss", "zvdss", 1), DAL_SUCCESS);
        EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_PORT_CTRL(10)), 0x5u);   // on, element size 2
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL3_PHYS + ZVDSS_FUNNEL_CTRL) & 0x01u, 0x01u);
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL0_PHYS + ZVDSS_FUNNEL_CTRL) & 0x40u, 0x40u);
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL2_PHYS + ZVDSS_FUNNEL_CTRL) & 0x01u, 0x01u);
        EXPECT_EQ(zvdss_tpda_enable_port(a, "zvdss", "zvdss", 0), DAL_SUCCESS);
        // Switching off clears bit 0 and keeps the element size in place.
        EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_PORT_CTRL(10)), 0x4u);
        expect_writes_unlocked(sim_trace::take_log());
        // A monitor and an aggregator that don't go together get the name error, just as an
        // unknown name would.
        EXPECT_EQ(zvdss_tpda_enable_port(a, "zvdss", "ddr", 1), ZVDSS_TPD_ERROR_NAME);
        EXPECT_EQ(zvdss_tpda_enable_port(a, "modem", "zvdss", 1), ZVDSS_TPD_ERROR_NAME);
        EXPECT_STREQ(zvdss_tpda_name(5), "swao");
        EXPECT_EQ(zvdss_tpda_name(2), nullptr);
    });
}

TEST(ZvdssTpda, ParametersSetControlBitsFrequencyAndTheSyncPeriod) {
    on_chip([] {
        dal_device_handle a = attach_name(ZVDSS_TPDA_DEVICE_NAME);
        struct Case {
            uint32_t kind, value, offset, expect;
        } cases[] = {
            {0, 19200000, ZVDSS_TPDA_FREQ, 19200000},
            {4, 100, ZVDSS_TPDA_SYNC, 100},                   // bytes
            {4, 4095, ZVDSS_TPDA_SYNC, 4095},
            {4, 4096, ZVDSS_TPDA_SYNC, 0x1000 | 12 * 128},    // one doubling: 2^12
            {4, 16380, ZVDSS_TPDA_SYNC, 0x1000 | 13 * 128},   // 4,095 × 4: two doublings
            {4, 0xFFFFFFFF, ZVDSS_TPDA_SYNC, 0x1000 | 27 * 128},
        };
        // Kind 4 writes up to 4,095 as plain bytes. Above that the word is 0x1000 with an exponent
        // from bit 7, which is 11 plus the doublings of 4,095 needed to reach the value. The
        // largest value would need 21 doublings, giving 32, but 27 is the limit.
        for (const Case &c : cases) {
            EXPECT_EQ(zvdss_tpda_set_param(a, "zvdss", c.kind, c.value), DAL_SUCCESS);
            EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + c.offset), c.expect) << c.kind << " " << c.value;
        }
        // Kinds 1, 2, 3, 5, 6, 7: control bits 1, 0, 2, 4, 3, 5.
        const uint32_t atb = 65u << ZVDSS_TPDA_CTRL_ATBID_SHIFT;
        // Kind 2 is the enabling bit that init set; clearing it leaves the id alone in the word as
        // the starting point for the loop.
        EXPECT_EQ(zvdss_tpda_set_param(a, "zvdss", 2, 0), DAL_SUCCESS);
        EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_CTRL), atb);
        // Indexed by kind. Entries 0 and 4 are fillers, as those kinds set the frequency and the
        // sync period, not control bits.
        const uint32_t bits[] = {0, 1u << 1, 1u << 0, 1u << 2, 0, 1u << 4, 1u << 3, 1u << 5};
        for (uint32_t kind : {1u, 2u, 3u, 5u, 6u, 7u}) {
            EXPECT_EQ(zvdss_tpda_set_param(a, "zvdss", kind, 1), DAL_SUCCESS);
            EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_CTRL), atb | bits[kind]) << kind;
            // Cleared again so that the next kind is seen by itself.
            EXPECT_EQ(zvdss_tpda_set_param(a, "zvdss", kind, 0), DAL_SUCCESS);
        }
        EXPECT_EQ(zvdss_tpda_set_param(a, "zvdss", 8, 1), ZVDSS_TPD_ERROR_ARG);
        EXPECT_EQ(zvdss_tpda_set_param(a, "nav", 0, 1), ZVDSS_TPD_ERROR_NAME);
        expect_writes_unlocked(sim_trace::take_log());
    });
}

TEST(ZvdssTpdm, DatasetsRegistersFlagsAndTheBitRange) {
    on_chip([] {
        dal_device_handle m = attach_name(ZVDSS_TPDM_DEVICE_NAME);
        uint32_t bits = 0;
        EXPECT_EQ(zvdss_tpdm_supported(m, "zvdss", &bits), DAL_SUCCESS);
        EXPECT_EQ(bits, 0x02u);
        zvdss_tpdm_attribute at{};
        EXPECT_EQ(zvdss_tpdm_attribute_get(m, "zvdss", &at), DAL_SUCCESS);
        EXPECT_STREQ(at.tpda, "zvdss");
        // Dataset 0x02: its first use sets words 481 (bits 0, 2) and 490..497.
        EXPECT_EQ(zvdss_tpdm_enable_datasets(m, "zvdss", 0x02, 1), DAL_SUCCESS);
        EXPECT_EQ(tpdm_word(480), 0x1u);
        EXPECT_EQ(tpdm_word(481), 0x5u);
        for (uint32_t w = 490; w < 498; ++w) EXPECT_EQ(tpdm_word(w), 0xFFFFFFFFu) << w;
        // The word just past the eight mask words must stay untouched.
        EXPECT_EQ(tpdm_word(498), 0u);
        EXPECT_EQ(zvdss_tpdm_enable_datasets(m, "zvdss", 0x02, 0), DAL_SUCCESS);
        EXPECT_EQ(tpdm_word(480), 0x0u);
        // Bit 0x04 is not among this monitor's datasets, so the whole request is refused, 0x02
        // included.
        EXPECT_EQ(zvdss_tpdm_enable_datasets(m, "zvdss", 0x06, 1), ZVDSS_TPD_ERROR_ARG);
        // enable_datasets names no needed dataset in its lookup, so this error means the chip's
        // table has no "ddr" row, although zvdss_tpdm_name knows the name.
        EXPECT_EQ(zvdss_tpdm_enable_datasets(m, "ddr", 0x02, 1), ZVDSS_TPD_ERROR_NAME);
        // Registers by group.
        struct Reg {
            uint32_t group, index;
            dal_result result;
            uint32_t word;
        } regs[] = {{0, 0, DAL_SUCCESS, 0},     {0, 159, DAL_SUCCESS, 159}, {0, 160, DAL_ERROR, 0},
                    {1, 31, DAL_SUCCESS, 639},  {1, 32, DAL_ERROR, 0},      {2, 127, DAL_SUCCESS, 799},
                    {2, 128, DAL_ERROR, 0},     {3, 0, ZVDSS_TPD_ERROR_ARG, 0}};
        uint32_t v = 0;
        // Each group is tried at its last index and one beyond. The index is part of the value
        // written, so a write landing on the wrong word would show. The `word` of a refused case
        // is not used.
        for (const Reg &r : regs) {
            EXPECT_EQ(zvdss_tpdm_write_reg(m, "zvdss", r.group, r.index, 0xA5000000u + r.index), r.result);
            EXPECT_EQ(zvdss_tpdm_read_reg(m, "zvdss", r.group, r.index, &v), r.result);
            if (r.result == DAL_SUCCESS) {
                EXPECT_EQ(tpdm_word(r.word), 0xA5000000u + r.index);
                EXPECT_EQ(v, 0xA5000000u + r.index);
            }
        }
        // A group-1 write stops the dataset around it.
        EXPECT_EQ(zvdss_tpdm_enable_datasets(m, "zvdss", 0x02, 1), DAL_SUCCESS);
        sim_trace::take_log();
        EXPECT_EQ(zvdss_tpdm_write_reg(m, "zvdss", 1, 0, 7), DAL_SUCCESS);
        const std::vector<std::string> log = sim_trace::take_log();
        expect_writes_unlocked(log);
        // The first and last lines are the unlock and the lock; what lies between must be exactly
        // three writes in this order. Words 480 and 608 appear as byte offsets 0x780 and 0x980.
        const std::vector<std::string> writes(log.begin() + 1, log.end() - 1);
        EXPECT_EQ(writes, (std::vector<std::string>{"tpdm +0x780 = 0x00000000", "tpdm +0x980 = 0x00000007",
                                                    "tpdm +0x780 = 0x00000001"}));
        // Bits 30..33 of the mask words cleared: the two words' edges.
        EXPECT_EQ(zvdss_tpdm_set_bits(m, "zvdss", 30, 33, 0), DAL_SUCCESS);
        EXPECT_EQ(tpdm_word(490), 0x3FFFFFFFu);
        EXPECT_EQ(tpdm_word(491), 0xFFFFFFFCu);
        // The eight mask words hold bits 0 to 255, so 256 is the first refused.
        EXPECT_EQ(zvdss_tpdm_set_bits(m, "zvdss", 3, 256, 0), DAL_ERROR);
        // Flags 1..3 in words 480 and 481; parameters need a dataset the monitor lacks.
        EXPECT_EQ(zvdss_tpdm_set_flag(m, "zvdss", 3, 1), DAL_SUCCESS);
        // Flag 3 is bit 1, added to the 0x5 left by the first enabling.
        EXPECT_EQ(tpdm_word(481), 0x7u);
        EXPECT_EQ(zvdss_tpdm_get_flag(m, "zvdss", 3, &v), DAL_SUCCESS);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(zvdss_tpdm_get_flag(m, "zvdss", 4, &v), ZVDSS_TPD_ERROR_ARG);
        // Parameters need dataset 0x04 or 0x40, and the lack of both is reported as a name error.
        EXPECT_EQ(zvdss_tpdm_set_param(m, "zvdss", 1, 1), ZVDSS_TPD_ERROR_NAME);
        EXPECT_EQ(zvdss_tpdm_get_param(m, "zvdss", 1, &v), ZVDSS_TPD_ERROR_NAME);
        expect_writes_unlocked(sim_trace::take_log());
        EXPECT_STREQ(zvdss_tpdm_name(38), "center");
        EXPECT_EQ(zvdss_tpdm_name(1), nullptr);
        // One past the last entry, against the gap at number 1 inside the table; both give null.
        EXPECT_EQ(zvdss_tpdm_name(39), nullptr);
    });
}
