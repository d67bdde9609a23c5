// The voltage-ADC device: the PMIC peripheral's conversions over SPMI, the
// scaling of codes to physical values and the averaged channels.
#include "vadc.h"

#include <string.h>

#include "dal_attach.h"
#include "msg.h"
#include "npa.h"
#include "pm.h"
#include "spmi_device.h"
#include "timer.h"
#include "timetick.h"
#include "zvrt_guard.h"

// Runs conversions on a PMIC ADC peripheral over SPMI and turns the raw codes into physical
// values. op_init reads the BSP, picks the timing tables from the peripheral's revision, enables
// mapped GPIOs and resolves averaged channels to plain indices. A caller then opens the device,
// reads channels and closes it; op_read_channel holds one mutex while read_plain or read_averaged
// goes through convert and scale. State lives in the static g, whose event ring and the log
// callbacks are guarded by short interrupt locks.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr uint32_t kReadTries = 5;
constexpr uint32_t kMaxAveraged = 4;

// Peripheral registers (offsets in the peripheral).
constexpr uint32_t kRegStatus = 0x08, kRegSetup = 0x42, kRegEnable = 0x46, kRegCode = 0x50;
constexpr uint8_t kDumpRegs[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13, 0x15,
                                 0x16, 0x18, 0x19, 0x1A, 0x1B, 0x42, 0x43, 0x44, 0x45, 0x46, 0x50, 0x51};

// Indices into the BSP's paChannels, resolved from names once in op_init so that reads need no
// string search.
struct Averaged {
    uint32_t low, med, high;
};

struct Vadc {
    dal_driver_ctx drv;
    dal_device_ctx dev;
    dal_client_ctx client;
    const VAdcBspType *bsp;
    // Set as the last step of op_init. While it is false, lookups fail, the channel count is 0 and
    // reads answer VADC_RESULT_INVALID.
    bool initialised;
    // Selects the tables in both settle_register and settle_us, which have to agree on it.
    bool newer_timing;
    dal_device_handle spmi;
    dal_device_handle timer;
    // Null when the latency resource could not be had; op_open and op_close then skip the vote.
    npa_client_handle latency;
    Averaged averaged[kMaxAveraged];
    vadc_log_record log[VADC_LOG_RECORDS];
    // log_next is the slot written next; log_count stops at VADC_LOG_RECORDS, after which new
    // events overwrite the oldest.
    uint32_t log_next, log_count;
    uint32_t timeouts;
};
Vadc g;
// The diagnostic log's calls, given by the image.
struct LogPackets {
    vadc_log_alloc_fn alloc;
    vadc_log_commit_fn commit;
};
LogPackets g_packets;
constexpr uint32_t kLogHeader = 12;   // {u16 length, u16 code, u64 time stamp}
// One conversion at a time on the peripheral.
zvrt::LazyMutex g_conversion;

// The time stamp is fetched before the lock so that interrupts stay off only for the ring update.
// Without a timer the stamp is 0.
void log_event(uint32_t kind, uint32_t data) {
    uint64_t now = 0;
    if (g.timer != nullptr) timetick_get_count64(g.timer, &now);
    zvrt::IntLock lock;
    g.log[g.log_next] = {now, kind, data};
    g.log_next = (g.log_next + 1) % VADC_LOG_RECORDS;
    if (g.log_count < VADC_LOG_RECORDS) ++g.log_count;
}

// The text goes only to the message log; the ring gets a bare VADC_LOG_MESSAGE record.
void fail(const char *what) {
    MSG_LOG(MSG_LVL_ERROR, "%s", what);
    log_event(VADC_LOG_MESSAGE, 0);
}

// ---- register access ----

uint32_t address(uint32_t reg) { return (g.bsp->uPeripheralId << 8) | reg; }

// Tries up to five times without a pause and succeeds on the first good read. Writes, by contrast,
// are attempted once.
bool read_regs(uint32_t reg, uint8_t *data, uint32_t count) {
    for (uint32_t t = 0; t < kReadTries; ++t) {
        if (Spmi_ReadLong(g.spmi, g.bsp->uSlaveId, g.bsp->uAccessPriority, address(reg), data, count, nullptr) ==
            SPMI_SUCCESS)
            return true;
        MSG_LOG(MSG_LVL_ERROR, "VAdc - SPMI read failed, try again");
    }
    MSG_LOG(MSG_LVL_ERROR, "VAdc - SPMI read failed repeatedly");
    return false;
}

bool write_regs(uint32_t reg, const uint8_t *data, uint32_t count) {
    if (Spmi_WriteLong(g.spmi, g.bsp->uSlaveId, g.bsp->uAccessPriority, address(reg), data, count) ==
        SPMI_SUCCESS)
        return true;
    MSG_LOG(MSG_LVL_ERROR, "VAdc - SPMI write failed");
    return false;
}

// ---- timing ----

uint8_t settle_register(uint32_t code) {
    if (code >= 1 && code <= 8) return uint8_t(code);
    if (g.newer_timing) {
        static constexpr uint8_t kNewer[] = {8, 8, 9, 10, 11, 11, 12, 12, 13, 14, 15};   // codes 9..19
        return code >= 9 && code <= 19 ? kNewer[code - 9] : 0;
    }
    if (code >= 9 && code <= 14) return uint8_t(code);
    return code >= 15 && code <= 19 ? 15 : 0;
}

// The settling time in microseconds for the same codes that settle_register takes. Code 16 is
// 16000 with the newer timing and 10000 with the older; codes outside 1..19 count as 50.
uint32_t settle_us(uint32_t code) {
    if (g.newer_timing) {
        if (code >= 1 && code <= 7) return 100 * code;
        static constexpr uint32_t kNewer[] = {1000, 1000, 1000, 2000, 4000, 8000, 8000, 16000, 16000, 32000, 64000,
                                              128000};   // codes 8..19
        return code >= 8 && code <= 19 ? kNewer[code - 8] : 50;
    }
    if (code >= 1 && code <= 9) return 100 * code;
    static constexpr uint32_t kOlder[] = {1000, 2000, 4000, 6000, 8000};   // codes 10..14
    if (code >= 10 && code <= 14) return kOlder[code - 10];
    return code >= 15 && code <= 19 ? 10000 : 50;
}

// Settling time, one full decimation period, and half a period for each further sample. Settle
// code 1, decimation 0 and average 2 (four samples) give 100 + 142 + 142 * 3 / 2 = 455 us.
uint32_t expected_us(const VAdcChannelConfigType &c) {
    const uint32_t dec = c.uDecimation == 0 ? 142 : c.uDecimation == 1 ? 283 : 567;
    const uint32_t samples = c.uAverage >= 1 && c.uAverage <= 4 ? (1u << c.uAverage) : 1;
    return settle_us(c.uSettle) + dec + dec * (samples - 1) / 2;
}

// ---- scaling ----

int64_t round_div(int64_t a, int64_t b) {
    if (b < 0) {
        a = -a;
        b = -b;
    }
    return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

// Straight-line interpolation in a table sorted by x in either direction, with keys outside it
// held to the end values. Between the points (100, 40) and (200, 20), key 150 gives 40 + 50 * -20
// / 100 = 30. A null or empty map gives 0.
int32_t lookup(const VAdcMapType *map, int64_t key) {
    if (map == nullptr || map->uCount == 0) return 0;
    const VAdcMapPointType *p = map->pPoints;
    const uint32_t n = map->uCount;
    if (n == 1) return p[0].y;
    // The first two points decide the direction for the whole table, so a table that changes
    // direction would be searched wrongly.
    const bool descending = p[0].x >= p[1].x;
    auto before = [&](int64_t a, int64_t b) { return descending ? a > b : a < b; };
    if (!before(p[0].x, key)) return p[0].y;
    if (!before(key, p[n - 1].x)) return p[n - 1].y;
    // Stops at the first point at or past the key. The end checks above ensure a point before it
    // exists, so p[i - 1] is valid.
    for (uint32_t i = 1; i < n; ++i) {
        if (before(key, p[i].x) || key == p[i].x) {
            if (key == p[i].x) return p[i].y;
            const int64_t x0 = p[i - 1].x, x1 = p[i].x, y0 = p[i - 1].y, y1 = p[i].y;
            return int32_t(y0 + round_div((key - x0) * (y1 - y0), x1 - x0));
        }
    }
    return p[n - 1].y;
}

// Fills every field except eStatus, which the caller has set. The BSP's full-scale code must not
// be 0, as it is the divisor here.
void scale(const VAdcChannelConfigType &c, uint32_t code, VAdcResultType *r) {
    const uint32_t full = g.bsp->uFullScaleCode;
    r->uCode = code;
    // Full scale is 0xFFFF, not 100: a code of 500 with a full scale of 1000 gives 32768.
    r->uPercent = uint32_t(round_div(int64_t(code) * 0xFFFF, full));
    // First the voltage at the ADC, then the channel's own ratio: half of a 1800000 uV reference
    // with multiplier 3 and divisor 1 gives 2700000. A divisor of 0 counts as 1.
    const int64_t uv = round_div(round_div(int64_t(code) * g.bsp->uReferenceMicrovolts, full) * c.uMultiplier,
                                 c.uDivisor == 0 ? 1 : c.uDivisor);
    r->uMicrovolts = uint32_t(uv);
    // Resistance to ground of a divider fed through uPullUp. With a pull-up of 100000 and a full
    // scale of 1000, code 200 gives 100000 * 200 / 800 = 25000.
    auto resistance = [&]() -> int64_t {
        const int64_t k = code > full ? full : code;
        // At full scale the divisor would be 0, so the largest int32_t stands for an open circuit;
        // larger quotients are held to the same value.
        if (k >= int64_t(full)) return 0x7FFFFFFF;
        const int64_t ohms = round_div(int64_t(c.uPullUp) * k, int64_t(full) - k);
        return ohms > 0x7FFFFFFF ? 0x7FFFFFFF : ohms;
    };
    switch (c.eScaling) {
    case VADC_SCALE_MILLIVOLTS: r->nPhysical = int32_t(round_div(uv, 1000)); break;
    // 600000 uV gives 300000 - 273150 = 26850, in thousandths of a degree Celsius.
    case VADC_SCALE_DIE_TEMP: r->nPhysical = int32_t(round_div(uv, 2) - 273150); break;
    // Falls as the voltage rises: 1400000 uV gives 377500 - 350000 = 27500.
    case VADC_SCALE_LINEAR_TEMP: r->nPhysical = int32_t(377500 - round_div(uv, 4)); break;
    case VADC_SCALE_TABLE_MV: r->nPhysical = lookup(c.pMap, round_div(uv, 1000)); break;
    case VADC_SCALE_THERMISTOR: r->nPhysical = lookup(c.pMap, resistance()); break;
    case VADC_SCALE_RESISTANCE: r->nPhysical = int32_t(resistance()); break;
    default: r->nPhysical = 0; break;
    }
}

// One attempt per register, and a register that cannot be read is left out, so one bad read does
// not end the dump.
void dump_registers() {
    for (uint8_t reg : kDumpRegs) {
        uint8_t v = 0;
        if (Spmi_ReadLong(g.spmi, g.bsp->uSlaveId, 0, address(reg), &v, 1, nullptr) == SPMI_SUCCESS)
            MSG_LOG(MSG_LVL_ERROR, "VAdc - reg 0x%02x = 0x%02x", reg, v);
    }
}

// One plain channel: request, wait, read the code, disable.
uint32_t convert(const VAdcChannelConfigType &c, uint32_t *code) {
    // Six bytes for registers 0x42 to 0x47 in a single write, so their order is fixed; the fifth
    // lands on kRegEnable. Clock 2 and decimation 1 make the first byte 0x24.
    const uint8_t setup[6] = {uint8_t(((c.uClockSel << 4) & 0x30) | ((c.uDecimation << 2) & 0x0C)),
                              uint8_t(0x80 | (c.uAverage & 7)),
                              c.uChannel,
                              settle_register(c.uSettle),
                              0x80,
                              0x80};
    if (!write_regs(kRegSetup, setup, sizeof setup)) return VADC_RESULT_INVALID;
    // The first sleep covers the expected conversion time, so the status is normally polled few
    // times.
    const uint32_t first = expected_us(c) + g.bsp->uExtraWaitUs;
    uint32_t waited = 0, wait = first;
    uint8_t status = 0;
    for (;;) {
        // A thread sleep: the longest wait is half a second.
        timer_sleep(wait, T_USEC, 1);
        waited += wait;
        if (!read_regs(kRegStatus, &status, 1)) return VADC_RESULT_INVALID;
        if ((status & 0x03) == 1 || g.bsp->bUsesInterrupts != 0) break;
        // Checked after the status read, so a conversion that ends during the last sleep still
        // counts. waited adds up the requested sleeps, not measured time.
        if (waited >= g.bsp->uMaxWaitUs) {
            MSG_LOG(MSG_LVL_ERROR, "VAdc - conversion timed out");
            ++g.timeouts;
            dump_registers();
            const uint8_t off = 0;
            write_regs(kRegEnable, &off, 1);
            return VADC_RESULT_INVALID;
        }
        // Later polls come at a fifth of the first wait, at least 1 us so that waited keeps
        // growing. With a first wait of 455 the step is 91, and a limit of 1000 is reached on the
        // seventh poll, at 1001.
        wait = first / 5 == 0 ? 1 : first / 5;
    }
    log_event(VADC_LOG_EOC, status);
    uint8_t raw[2] = {};
    // The outcome is held in got so that the peripheral is disabled even when the code could not
    // be read.
    const bool got = read_regs(kRegCode, raw, 2);
    const uint8_t off = 0;
    write_regs(kRegEnable, &off, 1);
    if (!got) return VADC_RESULT_INVALID;
    const uint32_t value = uint32_t(raw[0]) | (uint32_t(raw[1]) << 8);
    // Must come before the sign test below: 0x8000 marks an invalid reading, while other values
    // with the top bit set are taken as below zero and become code 0.
    if (value == 0x8000) {
        MSG_LOG(MSG_LVL_ERROR, "VAdc - invalid ADC code read");
        return VADC_RESULT_INVALID;
    }
    *code = (value & 0x8000) != 0 ? 0 : value;
    return VADC_RESULT_VALID;
}

// The diagnostic log record of a plain read (layout in vadc.h).
void log_packet(uint32_t index, const VAdcChannelConfigType &c, const VAdcResultType &r) {
    LogPackets packets;
    {
        // Both pointers are copied under one lock, so alloc and commit come from the same
        // vadc_log_packets_give call, and neither is called with interrupts locked.
        zvrt::IntLock lock;
        packets = g_packets;
    }
    if (packets.alloc == nullptr || packets.commit == nullptr) return;
    auto *rec = static_cast<uint8_t *>(packets.alloc(uint16_t(VADC_LOG_CODE), kLogHeader + VADC_LOG_PAYLOAD));
    if (rec == nullptr) return;   // not enabled by the host
    uint8_t *p = rec + kLogHeader;
    // The 16 bytes skipped further down rely on this clearing. The fields take 1 + 24 + 16 + 4 =
    // 45 bytes, which VADC_LOG_PAYLOAD has to cover.
    memset(p, 0, VADC_LOG_PAYLOAD);
    // Stores the word byte by byte, low byte first, because the leading single byte leaves the
    // words unaligned.
    auto put = [&p](uint32_t v) {
        for (int i = 0; i < 4; ++i) *p++ = uint8_t(v >> (8 * i));
    };
    *p++ = 1;
    put(r.eStatus == VADC_RESULT_VALID ? 1u : 0u);
    put(index);
    put(uint32_t(r.nPhysical));
    put(r.uPercent);
    put(r.uMicrovolts);
    put(r.uCode);
    p += 16;
    // The first three setup bytes and the raw settle code, lowest byte first. Clock 2, decimation
    // 1, average 2, channel 5 and settle code 3 give 0x03058224.
    put(uint32_t(((c.uClockSel << 4) & 0x30) | ((c.uDecimation << 2) & 0x0C)) |
        uint32_t(0x80 | (c.uAverage & 7)) << 8 | uint32_t(c.uChannel) << 16 | uint32_t(c.uSettle) << 24);
    packets.commit(rec);
}

// Expects g_conversion to be held and index to be below uNumChannels. The result is cleared first,
// so a failed conversion is logged with zero values and its status.
void read_plain(uint32_t index, VAdcResultType *r) {
    const VAdcChannelConfigType &c = g.bsp->paChannels[index];
    log_event(VADC_LOG_READ, index);
    uint32_t code = 0;
    *r = VAdcResultType{};
    r->eStatus = convert(c, &code);
    if (r->eStatus == VADC_RESULT_VALID) scale(c, code, r);
    log_event(VADC_LOG_RESULT, uint32_t(r->nPhysical));
    MSG_LOG(MSG_LVL_LOW, "VADC conv result for %s: eStatus %i, nPhysical %i, uPercent %u, uMicrovolts %u, uCode %u",
            c.pszName, r->eStatus, r->nPhysical, r->uPercent, r->uMicrovolts, r->uCode);
    log_packet(index, c, *r);
}

// Blend of two results at x between limits a and b.
void blend(const VAdcResultType &first, const VAdcResultType &second, int64_t x, int64_t a, int64_t b,
           VAdcResultType *out) {
    // The weight of second in thousandths: x = 25 between 20 and 40 gives 250, so physical values
    // 100 and 200 blend to 125. The limits must differ.
    const int64_t w = round_div((x - a) * 1000, b - a);
    *out = first;
    out->nPhysical = int32_t(round_div((1000 - w) * first.nPhysical + w * second.nPhysical, 1000));
    // Percent, microvolts and code are plain means of the two; the weight applies to nPhysical
    // alone. The status is that of first.
    out->uPercent = (first.uPercent + second.uPercent) >> 1;
    out->uMicrovolts = (first.uMicrovolts + second.uMicrovolts) >> 1;
    out->uCode = (first.uCode + second.uCode) >> 1;
}

// The med channel decides which reading is used. With limits 0, 100, 500 and 600, a med value of
// 300 is returned as it is, 550 is blended half and half with high, and 650 is replaced by high;
// low mirrors this. The limits have to ascend.
void read_averaged(uint32_t k, VAdcResultType *r) {
    const VAdcAveragedChannelConfigType &a = g.bsp->paAveraged[k];
    const Averaged &idx = g.averaged[k];
    VAdcResultType mid{};
    read_plain(idx.med, &mid);
    *r = mid;
    if (mid.eStatus != VADC_RESULT_VALID) return;
    const int64_t x = mid.nPhysical;
    if (x > a.aLimits[2]) {
        VAdcResultType high{};
        read_plain(idx.high, &high);
        // A failed high reading is returned in place of the good med one, so the caller sees the
        // failure. Otherwise x lies strictly between the two limits, which keeps blend's divisor
        // above 0.
        if (high.eStatus != VADC_RESULT_VALID || x >= a.aLimits[3]) {
            *r = high;
        } else {
            blend(mid, high, x, a.aLimits[2], a.aLimits[3], r);
        }
    } else if (x < a.aLimits[1]) {
        VAdcResultType low{};
        read_plain(idx.low, &low);
        if (low.eStatus != VADC_RESULT_VALID || x <= a.aLimits[0]) {
            *r = low;
        } else {
            blend(low, mid, x, a.aLimits[0], a.aLimits[1], r);
        }
    } else {
        return;
    }
    MSG_LOG(MSG_LVL_LOW, "VADC conv result for %s: eStatus %i, nPhysical %i, uPercent %u, uMicrovolts %u, uCode %u",
            a.pszName, r->eStatus, r->nPhysical, r->uPercent, r->uMicrovolts, r->uCode);
}

int32_t plain_index(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t i = 0; i < g.bsp->uNumChannels; ++i)
        if (strcmp(g.bsp->paChannels[i].pszName, name) == 0) return int32_t(i);
    return -1;
}

// ---- open and close: the peripheral is used between them ----

dal_result op_open(dal_device_handle, uint32_t) {
    if (g.latency != nullptr) npa_issue_scalar_request(g.latency, 1);
    if (g.spmi == nullptr && dal_string_device_attach_ex(SPMI_DEVICE_NAME, SPMI_DEVICE_VERSION, &g.spmi) != DAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "VAdc - failed to attach to SPMI");
        return DAL_ERROR;
    }
    if (dal_device_open(g.spmi, 7) != DAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "VAdc - failed to open SPMI");
        return DAL_ERROR;
    }
    return DAL_SUCCESS;
}

// Withdraws the latency vote. An SPMI close failure is only logged, and the call still answers
// DAL_SUCCESS.
dal_result op_close(dal_device_handle) {
    if (g.latency != nullptr) npa_complete_request(g.latency);
    if (g.spmi != nullptr && dal_device_close(g.spmi) != DAL_SUCCESS)
        MSG_LOG(MSG_LVL_ERROR, "VAdc - warning - could not close SPMI");
    return DAL_SUCCESS;
}

dal_result op_init(dal_device_handle h) {
    // Init runs once per start of the driver framework: handles of an
    // earlier start (a test's previous chip) are gone with it.
    g.spmi = g.timer = nullptr;
    g.latency = nullptr;
    g.initialised = false;
    // Attached first so that failures logged further down carry a time stamp; init goes on without
    // it.
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.timer) != DAL_SUCCESS) g.timer = nullptr;
    dal_std_fetch_props(h);
    dal_prop_value v{};
    if (dal_sys_get_property_value(&h->client->dev->props, "VADC_BSP", 0, &v) != DAL_SUCCESS ||
        v.val.structure == nullptr) {
        fail("VAdc - failed to get BSP");
        return DAL_ERROR;
    }
    g.bsp = static_cast<const VAdcBspType *>(v.val.structure);
    pm_pmic_info info{};
    if (pm_get_pmic_info(g.bsp->uPmicIndex, &info) != PM_ERR_FLAG_SUCCESS) {
        fail("VAdc - failed to get PMIC device info");
        return DAL_ERROR;
    }
    // The latency resource may not be defined on this image: the
    // conversions then run without the vote.
    if (g.latency == nullptr) g.latency = npa_create_sync_client("/core/cpu/latency/usec", "VADC", NPA_CLIENT_REQUIRED);
    // Init reads registers itself, so it needs the same open as a conversion; from here on,
    // failures set ok and run on to the op_close below.
    if (op_open(h, 0) != DAL_SUCCESS) {
        fail("VAdc - failed to open VAdc in init");
        return DAL_ERROR;
    }
    bool ok = true;
    uint8_t ident[6] = {};
    // The revision has to be known before the first conversion, since it chooses the settling
    // tables.
    if (!read_regs(0x00, ident, sizeof ident)) {
        ok = false;
    } else {
        // Byte 0 the digital minor revision, byte 1 the major.
        g.newer_timing = ident[1] > 4 || ident[0] > 2;
    }
    // Enables a mapped GPIO only if some BSP channel uses one of the hardware channel numbers in
    // its list.
    for (uint32_t m = 0; ok && m < g.bsp->uNumGpioMap; ++m) {
        const VAdcGpioChannelMappingType &map = g.bsp->paGpioMap[m];
        for (uint32_t i = 0; ok && i < g.bsp->uNumChannels; ++i) {
            for (uint32_t k = 0; k < map.uCount; ++k) {
                if (g.bsp->paChannels[i].uChannel != map.pChannels[k]) continue;
                if (pm_gpio_enable(g.bsp->uPmicIndex, map.uGpio, 0) != PM_ERR_FLAG_SUCCESS) {
                    fail("VAdc - failed to configure static GPIO");
                    ok = false;
                }
                break;
            }
        }
    }
    if (ok && g.bsp->uNumAveraged > kMaxAveraged) {
        fail("VAdc - could not allocate memory for averaged channels");
        ok = false;
    }
    // All three names must be plain channels; one missing name fails the whole init, after each
    // missing one has been logged.
    for (uint32_t k = 0; ok && k < g.bsp->uNumAveraged; ++k) {
        const VAdcAveragedChannelConfigType &a = g.bsp->paAveraged[k];
        const int32_t low = plain_index(a.pszLow), med = plain_index(a.pszMed), high = plain_index(a.pszHigh);
        if (low < 0) fail("VAdc - low averaged channel not found");
        if (med < 0) fail("VAdc - med averaged channel not found");
        if (high < 0) fail("VAdc - high averaged channel not found");
        ok = low >= 0 && med >= 0 && high >= 0;
        if (ok) g.averaged[k] = {uint32_t(low), uint32_t(med), uint32_t(high)};
    }
    if (op_close(h) != DAL_SUCCESS) {
        fail("VAdc - could not close VADC in init");
        ok = false;
    }
    g.initialised = ok;
    return ok ? DAL_SUCCESS : DAL_ERROR;
}

dal_result op_deinit(dal_device_handle) {
    // Cleared before the handles are released, so that new reads are turned away.
    g.initialised = false;
    if (g.spmi != nullptr) dal_device_detach(g.spmi);
    if (g.timer != nullptr) dal_device_detach(g.timer);
    if (g.latency != nullptr) npa_destroy_client(g.latency);
    g.spmi = g.timer = nullptr;
    g.latency = nullptr;
    return DAL_SUCCESS;
}

dal_result op_info(dal_device_handle, dal_device_info *info, uint32_t size) {
    if (info == nullptr || size < sizeof(dal_device_info)) return DAL_ERROR;
    info->version = VADC_INTERFACE_VERSION;
    return DAL_SUCCESS;
}

// Plain channels take indices from 0 and averaged ones follow: with 10 plain channels, averaged
// entry 1 is index 11. A plain channel wins if both kinds share a name.
dal_result op_get_channel(dal_device_handle, const char *name, uint32_t *index) {
    if (!g.initialised || name == nullptr || index == nullptr) return DAL_ERROR;
    const int32_t plain = plain_index(name);
    if (plain >= 0) {
        *index = uint32_t(plain);
        return DAL_SUCCESS;
    }
    for (uint32_t k = 0; k < g.bsp->uNumAveraged; ++k) {
        if (strcmp(g.bsp->paAveraged[k].pszName, name) == 0) {
            *index = g.bsp->uNumChannels + k;
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

dal_result op_get_num_channels(dal_device_handle, uint32_t *count) {
    if (count == nullptr) return DAL_ERROR;
    *count = g.initialised ? g.bsp->uNumChannels + g.bsp->uNumAveraged : 0;
    return DAL_SUCCESS;
}

// DAL_ERROR is returned only for a null result pointer; other failures come back as DAL_SUCCESS
// with the reason in eStatus.
dal_result op_read_channel(dal_device_handle, uint32_t index, VAdcResultType *result) {
    if (result == nullptr) return DAL_ERROR;
    *result = VAdcResultType{};
    if (!g.initialised) {
        result->eStatus = VADC_RESULT_INVALID;
        return DAL_SUCCESS;
    }
    if (index >= g.bsp->uNumChannels + g.bsp->uNumAveraged) {
        result->eStatus = VADC_RESULT_CHANNEL_RANGE;
        return DAL_SUCCESS;
    }
    // Held over the whole read, so the two conversions of an averaged channel are not split by
    // another caller.
    zvrt::MutexGuard held(g_conversion.get());
    if (index < g.bsp->uNumChannels)
        read_plain(index, result);
    else
        read_averaged(index - g.bsp->uNumChannels, result);
    return DAL_SUCCESS;
}

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out);
constexpr dal_vadc_interface k_iface = {
    {op_attach, dal_std_detach, op_init, op_deinit, op_open, op_close, op_info, dal_std_power_event,
     dal_std_sys_request},
    op_get_channel,
    op_get_num_channels,
    op_read_channel,
};

dal_result op_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g.drv, nullptr, &g.dev, sizeof g.dev, &g.client, &k_iface.base, out);
}

}  // namespace

extern "C" {

const dal_driver_info dal_vadc_driver_info = {op_attach, 0, nullptr};

#define VADC_CALL(op, ...)                                      \
    const auto *i = dal_local_iface<dal_vadc_interface>(h);     \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result VAdc_GetChannel(dal_device_handle h, const char *name, uint32_t *index) { VADC_CALL(get_channel, name, index); }
dal_result VAdc_GetNumChannels(dal_device_handle h, uint32_t *count) { VADC_CALL(get_num_channels, count); }
dal_result VAdc_ReadChannel(dal_device_handle h, uint32_t index, VAdcResultType *result) {
    VADC_CALL(read_channel, index, result);
}

// back counts from the newest record, which is 0; asking past the stored records returns 0. Adding
// VADC_LOG_RECORDS before subtracting keeps the unsigned index from wrapping: with a ring of 8 and
// log_next 0, back 0 reads slot 7.
int vadc_log_entry(uint32_t back, vadc_log_record *out) {
    zvrt::IntLock lock;
    if (out == nullptr || back >= g.log_count) return 0;
    *out = g.log[(g.log_next + VADC_LOG_RECORDS - 1 - back) % VADC_LOG_RECORDS];
    return 1;
}

uint32_t vadc_timeouts(void) { return g.timeouts; }

}  // extern "C"

// Replaces both callbacks together; if either is null, log_packet sends nothing.
extern "C" void vadc_log_packets_give(vadc_log_alloc_fn alloc, vadc_log_commit_fn commit) {
    zvrt::IntLock lock;
    g_packets = LogPackets{alloc, commit};
}
