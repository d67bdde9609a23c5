// The ADC and voltage-ADC devices over the chip's PMIC model: channels by
// name, each scaling kind from a known code, the averaged channel's three
// ranges, and conversions that fail.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "adc.h"
#include "pmic_test_chip.h"
#include "sim_pmic.h"
#include "vadc.h"

namespace {

using pmic_test::with_pmic;

struct Adc {
    dal_device_handle h = nullptr;
    Adc() { EXPECT_EQ(dal_device_attach_ex(nullptr, DAL_DEVICE_ID_ADC, ADC_INTERFACE_VERSION, &h), DAL_SUCCESS); }
    ~Adc() {
        if (h != nullptr) dal_device_detach(h);
    }
    AdcResultType read(const char *name) {
        AdcInputPropertiesType p{};
        AdcResultType r{};
        EXPECT_EQ(DalAdc_GetAdcInputProperties(h, name, uint32_t(strlen(name)), &p), DAL_SUCCESS) << name;
        EXPECT_EQ(DalAdc_RequestConversion(h, &p, &r), DAL_SUCCESS) << name;
        return r;
    }
};

// Microvolts at the input for a code.
int64_t uv_for(uint32_t code) { return int64_t(code) * SIM_PMIC_VADC_REFERENCE_UV / SIM_PMIC_VADC_FULL_SCALE; }

TEST(Adc, EachScalingKindFromAKnownCode) {
    with_pmic([] {
        Adc adc;
        // The battery's third at the supply input: 14,450 x 1,875,000 / 28,900 x 3.
        sim_pmic_adc_set(0x83, SIM_PMIC_ADC_UV, uv_for(14450));
        AdcResultType r = adc.read("VBATT");
        EXPECT_EQ(r.eStatus, uint32_t(ADC_RESULT_VALID));
        EXPECT_EQ(r.nCode, 14450u);
        EXPECT_EQ(r.nMicrovolts, 2812500u);
        EXPECT_EQ(r.nPhysical, 2813);
        EXPECT_EQ(r.nPercent, 32768u);   // half of full scale, rounded
        // Die temperature: microvolts / 2 - 273,150 thousandths.
        sim_pmic_adc_set(0x06, SIM_PMIC_ADC_UV, uv_for(9562));
        r = adc.read("PMIC_THERM");
        EXPECT_EQ(r.nPhysical, int32_t((int64_t(r.nMicrovolts) + 1) / 2 - 273150));
        // A thermistor at full scale: the resistance reads as unbounded,
        // which is past the table's first row, -40 degrees.
        sim_pmic_adc_set(0x55, SIM_PMIC_ADC_UV, SIM_PMIC_VADC_REFERENCE_UV);
        r = adc.read("PA_THERM");
        EXPECT_EQ(r.nCode, 28900u);
        EXPECT_EQ(r.nPhysical, -40);
        // 100 kOhm against the 100 kOhm pull-up: half scale, 25 degrees.
        sim_pmic_adc_set(0x55, SIM_PMIC_ADC_OHM, 100000);
        EXPECT_EQ(adc.read("PA_THERM").nPhysical, 25);
        // The identification resistor is the resistance itself.
        sim_pmic_adc_set(0x4D, SIM_PMIC_ADC_OHM, 8625);
        r = adc.read("BATT_ID");
        EXPECT_NEAR(r.nPhysical, 8625, 8);   // one code step of 100 kOhm's divider
        // The external sense input behind its 39/429 divider.
        sim_pmic_adc_set(0x0D, SIM_PMIC_ADC_UV, 5000000LL * 39 / 429);
        EXPECT_NEAR(adc.read("BLV_VOLT_EXTERNAL").nPhysical, 5000, 1);
    });
}

TEST(Adc, TheAveragedChannelReadsTheRangeItsMiddleReadingFallsIn) {
    with_pmic([] {
        Adc adc;
        auto thermistor = [](int64_t ohms) {
            for (uint32_t ch : {0x6Cu, 0x4Cu, 0x2Cu}) sim_pmic_adc_set(ch, SIM_PMIC_ADC_OHM, ohms);
        };
        // Ranges: 0 low, 1 low and middle blended, 2 middle, 3 middle and
        // high blended, 4 high.
        struct Row {
            const char *what;
            int64_t ohms;
            int range;
        };
        const Row rows[] = {{"about 0 C", 330000, 0}, {"about 10 C", 190000, 1}, {"about 20 C", 125000, 2},
                            {"about 39 C", 55000, 3}, {"about 48 C", 36000, 4}};
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            thermistor(row.ohms);
            const AdcResultType low = adc.read("XO_THERM_GPS_LOW"), mid = adc.read("XO_THERM_GPS_MED"),
                                high = adc.read("XO_THERM_GPS_HIGH"), avg = adc.read("XO_THERM_GPS");
            ASSERT_EQ(avg.eStatus, uint32_t(ADC_RESULT_VALID));
            EXPECT_EQ(avg.nChannelIdx, 13u);
            const int64_t x = mid.nPhysical;
            EXPECT_EQ((x > 5120) + (x >= 15360) + (x > 32768) + (x > 43008), row.range) << x;
            auto blended = [&](const AdcResultType &a, const AdcResultType &b, int64_t lo, int64_t hi) {
                const int64_t w = ((x - lo) * 1000 + (hi - lo) / 2) / (hi - lo);
                const int64_t sum = (1000 - w) * a.nPhysical + w * b.nPhysical;
                return int32_t(sum >= 0 ? (sum + 500) / 1000 : -((-sum + 500) / 1000));
            };
            if (x > 43008) {
                EXPECT_EQ(avg.nPhysical, high.nPhysical);
            } else if (x > 32768) {
                EXPECT_EQ(avg.nPhysical, blended(mid, high, 32768, 43008));
                EXPECT_EQ(avg.nCode, (mid.nCode + high.nCode) >> 1);
            } else if (x >= 15360) {
                EXPECT_EQ(avg.nPhysical, mid.nPhysical);
            } else if (x > 5120) {
                EXPECT_EQ(avg.nPhysical, blended(low, mid, 5120, 15360));
            } else {
                EXPECT_EQ(avg.nPhysical, low.nPhysical);
            }
        }
    });
}

// The diagnostic log's side as the image gives it: records kept whole.
std::vector<std::vector<uint8_t>> g_records;
uint8_t g_record[64];
void *capture_alloc(uint16_t code, uint32_t length) {
    if (code != VADC_LOG_CODE || length > sizeof g_record) return nullptr;
    memset(g_record, 0, sizeof g_record);
    g_record[0] = uint8_t(length);
    return g_record;
}
void capture_commit(void *record) {
    auto *r = static_cast<uint8_t *>(record);
    g_records.emplace_back(r, r + r[0]);
}
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(Adc, EachPlainReadLeavesItsLogRecord) {
    with_pmic([] {
        g_records.clear();
        vadc_log_packets_give(capture_alloc, capture_commit);
        Adc adc;
        sim_pmic_adc_set(0x83, SIM_PMIC_ADC_UV, uv_for(14450));
        adc.read("VBATT");
        ASSERT_EQ(g_records.size(), 1u);
        const std::vector<uint8_t> &r = g_records[0];
        ASSERT_EQ(r.size(), 12u + VADC_LOG_PAYLOAD);
        const size_t p = 12;
        EXPECT_EQ(r[p], 1);                          // version
        EXPECT_EQ(le32(r, p + 1), 1u);               // valid
        EXPECT_EQ(le32(r, p + 5), 1u);               // "VBATT" is channel index 1
        EXPECT_EQ(le32(r, p + 9), 2813u);
        EXPECT_EQ(le32(r, p + 13), 32768u);
        EXPECT_EQ(le32(r, p + 17), 2812500u);
        EXPECT_EQ(le32(r, p + 21), 14450u);
        EXPECT_EQ(le32(r, p + 41), 0x00838028u);     // decimation 2, clock 2; averaging off; input 0x83; settle 0
        EXPECT_EQ(le32(r, p + 45), 0u);
        // A failed conversion is logged as invalid; none is made without
        // the log's calls.
        sim_pmic_adc_set(0x83, SIM_PMIC_ADC_UV, SIM_PMIC_VADC_REFERENCE_UV);
        vadc_log_packets_give(nullptr, nullptr);
        adc.read("VBATT");
        EXPECT_EQ(g_records.size(), 1u);
    });
}

TEST(Adc, NamesIndicesAndFailedConversions) {
    with_pmic([] {
        Adc adc;
        AdcInputPropertiesType p{};
        EXPECT_EQ(DalAdc_GetAdcInputProperties(adc.h, "NO_SUCH_CHANNEL", 15, &p), DAL_ERROR);
        // A length shorter than the name bounds it: "VBATT" of "VBATT_X".
        ASSERT_EQ(DalAdc_GetAdcInputProperties(adc.h, "VBATT_X", 5, &p), DAL_SUCCESS);
        EXPECT_EQ(p.nChannelIdx, 1u);
        AdcResultType r{};
        EXPECT_EQ(DalAdc_RequestConversion(adc.h, nullptr, &r), ADC_ERROR_NULL);
        p = {1, 0};
        EXPECT_EQ(DalAdc_RequestConversion(adc.h, &p, &r), ADC_ERROR_DEVICE_INDEX);
        p = {0, 14};
        EXPECT_EQ(DalAdc_RequestConversion(adc.h, &p, &r), ADC_ERROR_CHANNEL_INDEX);

        dal_device_handle vadc = nullptr;
        ASSERT_EQ(dal_string_device_attach_ex(VADC_DEVICE_NAME, VADC_INTERFACE_VERSION, &vadc), DAL_SUCCESS);
        uint32_t n = 0;
        EXPECT_EQ(VAdc_GetNumChannels(vadc, &n), DAL_SUCCESS);
        EXPECT_EQ(n, 14u);
        VAdcResultType v{};
        EXPECT_EQ(VAdc_ReadChannel(vadc, 14, &v), DAL_SUCCESS);
        EXPECT_EQ(v.eStatus, uint32_t(VADC_RESULT_CHANNEL_RANGE));

        // A code of 0x8000 and a conversion that never ends are invalid
        // results, not errors; the time-out dumps and is counted.
        sim_pmic_adc_fault(SIM_PMIC_ADC_FAULT_BAD_CODE);
        EXPECT_EQ(adc.read("VBATT").eStatus, uint32_t(ADC_RESULT_INVALID));
        const uint32_t timeouts = vadc_timeouts();
        sim_pmic_adc_fault(SIM_PMIC_ADC_FAULT_NEVER_DONE);
        EXPECT_EQ(adc.read("VBATT").eStatus, uint32_t(ADC_RESULT_INVALID));
        EXPECT_EQ(vadc_timeouts(), timeouts + 1);
        sim_pmic_adc_fault(SIM_PMIC_ADC_FAULT_NONE);
        EXPECT_EQ(adc.read("VBATT").eStatus, uint32_t(ADC_RESULT_VALID));
        // The log's newest record is that result.
        vadc_log_record rec{};
        ASSERT_TRUE(vadc_log_entry(0, &rec));
        EXPECT_EQ(rec.kind, uint32_t(VADC_LOG_RESULT));
        dal_device_detach(vadc);
    });
}

// The pin a table channel uses has its digital function switched off.
TEST(Adc, ThePaThermistorsPinLosesItsDigitalFunction) {
    with_pmic([] {
        ASSERT_EQ(pm_gpio_enable(0, 3, 1), PM_ERR_FLAG_SUCCESS);
        Adc adc;
        uint8_t v = 0;
        ASSERT_EQ(pm_comm_read_byte(0, 0xC346, &v, 0), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(v & 0x80, 0);
    });
}

}  // namespace
