// The SPMI bus core over the PMIC arbiter model and the PMIC's registers.
#include "spmi_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "clock_testing.h"
#include "dalsys_test_chip.h"
#include "hw_io.h"
#include "spmi_device.h"
#include "sim_chip.h"
#include "sim_usb.h"
#include "ulog_text.h"
#include "zv_rtos.h"

namespace {

void run(const std::function<void()> &body) {
    dalsys_test::run([&] {
        ulog_text::forget_all();
        clock_testing_reset();
        ASSERT_EQ(SpmiBus_Open(), 0u);
        body();
    });
}

// The arbiter's read-side command register of channel c for owner 0, and
// the peripheral's channel (the model's table).
uint32_t read_command(uint32_t c) { return in_dword(SIM_PMIC_ARB_BASE + 0xC00000 + 0x8000 * c); }

TEST(Spmi, ReadsAndWritesInPiecesOfEightWithTheOffsetWrapping) {
    run([] {
        // Ten bytes of a regulator (slave 1, peripheral 0x41): 8 then 2,
        // the second at offset + 8.
        for (uint32_t k = 0; k < 16; ++k) sim_pmic_reg_write(1, 0x4140 + k, 0x30 + k);
        uint8_t b[16] = {};
        uint32_t n = 0;
        ASSERT_EQ(SpmiBus_ReadLong(1, 0x4140, b, 10, &n), 0u);
        EXPECT_EQ(n, 10u);
        for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(b[k], 0x30 + k) << k;
        // The channel's last command: opcode 1, offset 0x48, two bytes.
        uint32_t last = 0;
        for (uint32_t c = 0; c < 128 && last == 0; ++c) {
            const uint32_t cmd = read_command(c);
            if ((cmd >> 4 & 0xFF) == 0x48) last = cmd;
        }
        EXPECT_EQ(last, (1u << 27) | (0x48u << 4) | 1u);
        // 8 bytes at 0xFC: the bytes past 0xFF come from 0x00..0x03.
        for (uint32_t k = 0; k < 4; ++k) {
            sim_pmic_reg_write(1, 0x41FC + k, 0xA0 + k);
            sim_pmic_reg_write(1, 0x4100 + k, 0xB0 + k);
        }
        ASSERT_EQ(SpmiBus_ReadLong(1, 0x41FC, b, 8, &n), 0u);
        const uint8_t want[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
        EXPECT_EQ(std::string(b, b + 8), std::string(want, want + 8));
        // A write, then read-modify-write of one byte.
        const uint8_t w[3] = {1, 2, 3};
        ASSERT_EQ(SpmiBus_WriteLong(1, 0x4010, w, 3), 0u);
        EXPECT_EQ(sim_pmic_reg_read(1, 0x4012), 3u);
        uint8_t now = 0;
        ASSERT_EQ(SpmiBus_ReadModifyWriteLongByte(1, 0x4012, 0xF0, 0xF0, &now), 0u);
        EXPECT_EQ(now, 0xF3);
    });
}

TEST(Spmi, RefusalsGetTheirCodes) {
    run([] {
        uint8_t b[4] = {};
        struct Case {
            const char *what;
            uint32_t slave, address;
            uint8_t *data;
            uint32_t length;
            uint32_t result;
        };
        const Case cases[] = {
            {"slave id 0x10: no second bus", 0x10, 0x6100, b, 1, SPMI_INVALID_BUS},
            {"a peripheral without a channel", 0, 0x7700, b, 1, SPMI_NO_CHANNEL},
            {"a channel of another owner", 2, 0xC000, b, 1, SPMI_DENIED},
            {"no buffer", 0, 0x6100, nullptr, 1, SPMI_NO_DATA},
            {"no length", 0, 0x6100, b, 0, SPMI_NO_DATA},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(SpmiBus_ReadLong(c.slave, c.address, c.data, c.length, nullptr), c.result);
        }
        // Commands go to peripheral 0 of the slave, which has no channel.
        EXPECT_EQ(SpmiBus_Command(0, 0), uint32_t(SPMI_NO_CHANNEL));
        EXPECT_EQ(SpmiBus_Command(0, 4), uint32_t(SPMI_NOT_SUPPORTED));
        // The arbiter's statuses: denied, dropped, failed.
        const struct {
            uint32_t bits, result;
        } statuses[] = {{8, SPMI_DENIED}, {4, SPMI_DROPPED}, {2, SPMI_FAILED}};
        for (const auto &st : statuses) {
            sim_pmic_arb_fail_next(st.bits);
            EXPECT_EQ(SpmiBus_ReadLong(1, 0x4100, b, 1, nullptr), st.result) << st.bits;
        }
        // A failure with the serial clock stopped reports that clock.
        ASSERT_EQ(clock_testing_refuse("gcc_spmi_ser_clk", 1, DAL_SUCCESS), 0);
        spmiclkstatus();
        EXPECT_EQ(SpmiBus_ReadLong(2, 0xC000, b, 1, nullptr), uint32_t(SPMI_SERIAL_CLOCK_OFF));
        // With the bus clock stopped too, the bus clock is the one reported.
        ASSERT_EQ(clock_testing_refuse("gcc_spmi_ahb_clk", 1, DAL_SUCCESS), 0);
        EXPECT_EQ(SpmiBus_ReadLong(2, 0xC000, b, 1, nullptr), uint32_t(SPMI_BUS_CLOCK_OFF));
        char text[2048];
        ASSERT_GT(spmi_report(text, sizeof text), 0u);
        EXPECT_NE(std::string(text).find("results: 5:1 6:1 7:2 9:1 10:1 15:2 27:2\n"), std::string::npos) << text;
    });
}

struct Seen {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> status{0};
};

void on_irq(void *ctx, uint32_t status) {
    auto *s = static_cast<Seen *>(ctx);
    s->status = status;
    ++s->calls;
}

TEST(Spmi, APmicInterruptCallsEveryHandlerWhoseMaskMeetsItsStatus) {
    run([] {
        Seen a, b, c;
        spmi_isr_handle ha{}, hb{}, hc{};
        ASSERT_EQ(SpmiBus_RegisterIsr(0, 0x13, 0x01, on_irq, &a, &ha), 0u);
        ASSERT_EQ(SpmiBus_RegisterIsr(0, 0x13, 0x03, on_irq, &b, &hb), 0u);
        ASSERT_EQ(SpmiBus_RegisterIsr(0, 0x13, 0x04, on_irq, &c, &hc), 0u);
        EXPECT_NE(ha.token, hb.token);
        spmi_isr_handle other{};
        EXPECT_EQ(SpmiBus_RegisterIsr(2, 0xC0, 0x01, on_irq, &a, &other), uint32_t(SPMI_OTHER_OWNER));
        // The cable: the USB peripheral's change bit.
        sim_chip_usb_port().set_cable(true);
        for (int k = 0; k < 100 && (a.calls.load() == 0 || b.calls.load() == 0); ++k) tx_thread_sleep(1);
        EXPECT_EQ(a.calls.load(), 1u);
        EXPECT_EQ(b.calls.load(), 1u);
        EXPECT_EQ(b.status.load(), 1u);
        EXPECT_EQ(c.calls.load(), 0u);
        spmi_isr_handle unknown = hb;
        unknown.token = 999;
        EXPECT_EQ(SpmiBus_UnregisterIsr(&unknown, 0xFF), uint32_t(SPMI_HANDLER_NOT_FOUND));
        EXPECT_EQ(SpmiBus_UnregisterIsr(&ha, 0xFF), 0u);
        EXPECT_EQ(SpmiBus_UnregisterIsr(&hb, 0xFF), 0u);
        EXPECT_EQ(SpmiBus_UnregisterIsr(&hc, 0xFF), 0u);
        sim_chip_usb_port().set_cable(false);
        tx_thread_sleep(2);
        EXPECT_EQ(a.calls.load(), 1u);
    });
}

TEST(Spmi, AFetcherChannelIsSetAndClearedOnItsOwnersSide) {
    run([] {
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_string_device_attach_ex(SPMI_DEVICE_NAME, SPMI_DEVICE_VERSION, &h), DAL_SUCCESS);
        // Slave 1's peripheral 0x41 on bus 0: not before the device is open.
        constexpr uint32_t kPeriph = (0u << 12) | (1u << 8) | 0x41u;
        uint32_t c = 999;
        EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, kPeriph, 1, &c), -1);
        EXPECT_EQ(Spmi_ConfigureFetcherChannel(nullptr, kPeriph, 1, &c), -1);
        EXPECT_EQ(c, 999u);
        ASSERT_EQ(dal_device_open(h, 0), DAL_SUCCESS);
        ASSERT_EQ(Spmi_ConfigureFetcherChannel(h, kPeriph, 1, &c), 0);
        ASSERT_LT(c, 128u);
        const uint32_t owner = in_dword(SIM_PMIC_ARB_BASE + 0xA700 + 4 * c) & 7u;
        const uint32_t config = SIM_PMIC_ARB_BASE + 0x400004 + 0x8000 * c + 0x1000 * owner;
        EXPECT_EQ(in_dword(config) & 1u, 1u);
        EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, kPeriph, 0, nullptr), 0);
        EXPECT_EQ(in_dword(config) & 1u, 0u);
        // A bus the table does not have, a peripheral without a channel.
        EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, (5u << 12) | kPeriph, 1, &c), -1);
        EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, (1u << 8) | 0xFEu, 1, &c), -1);
        dal_device_close(h);
        dal_device_detach(h);
    });
}

}  // namespace
