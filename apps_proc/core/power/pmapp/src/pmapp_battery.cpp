// The battery service over the charger chip on I2C instance 2.
#include "chipinfo.h"
#include "i2c_api.h"
#include "msg.h"
#include "pmapp_battery.h"
#include "pmapp_internal.h"
#include "zvrt_guard.h"

// Answers queries about the battery and the charger from the charger chip's registers over I2C and
// from the battery voltage read through the ADC. A query refuses a null output, takes the lock,
// runs the one-time start if it is still due, and only then does its own reading. The start finds
// out whether the chip answers, sets it up and notes whether a battery is present; later queries
// rely on those results. The register helpers take no lock, so whoever calls them must hold it.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

extern "C" void pm_utils_forget(void);

namespace {

constexpr I2cClntCfg kBus = {100, 2500, 0, 0};
constexpr uint32_t kModelWithCorrection = 36;
constexpr uint32_t kNoChargerFamily = 99;

// The present flag is sampled once, by the start. A chip that does not answer is recorded as
// initialised but not supported, which ends further attempts.
struct Battery {
    bool initialised;
    bool supported;
    bool present;
    bool charger_enabled;   // nothing in this system sets it
    uint32_t mv, percent;
    dal_device_handle i2c;
    uint32_t open_failures, close_failures, read_failures, write_failures;
};
Battery g;
// Queries and the one-time start run one at a time: the chip's register
// pointer is shared.
zvrt::LazyMutex g_lock;

// ---- register access: each opens and closes the device ----

pm_err_flag_type open_device() {
    // The handle is attached once and kept; the open is repeated for each access and paired with
    // close_device().
    if (g.i2c == nullptr &&
        dal_device_attach_ex(nullptr, PMAPP_CHARGER_DEVICE_ID, DAL_INTERFACE_VERSION_1_0, &g.i2c) != DAL_SUCCESS) {
        g.i2c = nullptr;
        ++g.open_failures;
        return PMAPP_ERR_NOT_REACHABLE;
    }
    if (dal_device_open(g.i2c, 1) != DAL_SUCCESS) {
        ++g.open_failures;
        return PMAPP_ERR_NOT_REACHABLE;
    }
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type close_device() {
    if (dal_device_close(g.i2c) != DAL_SUCCESS) {
        ++g.close_failures;
        return PMAPP_ERR_I2C;
    }
    return PM_ERR_FLAG_SUCCESS;
}

// Writes the register number and reads one byte back in a single sequence, with the start on the
// first transfer and the stop on the second. Success needs both a zero result and exactly one byte
// received.
pm_err_flag_type read_reg(uint8_t reg, uint8_t *value) {
    if (pm_err_flag_type e = open_device(); e != PM_ERR_FLAG_SUCCESS) return e;
    I2cBufDesc out{&reg, 1}, in{value, 1};
    I2cTransfer t[2] = {{&out, 1, PMAPP_CHARGER_ADDRESS, I2C_WRITE_TRANSFER, I2C_CTX_START},
                        {&in, 1, PMAPP_CHARGER_ADDRESS, I2C_READ_TRANSFER, I2C_CTX_STOP}};
    const I2cSequence seq{t, 2};
    I2cIoRes res{};
    const uint32_t r = I2C_BatchTransfer(g.i2c, &seq, &kBus, &res);
    const bool ok = r == 0 && res.uInByteCnt == 1;
    if (!ok) ++g.read_failures;
    // Closed after a failed transfer too, so that opens and closes stay paired. The transfer's
    // error then takes precedence over the close's.
    const pm_err_flag_type c = close_device();
    if (!ok) return PMAPP_ERR_NOT_REACHABLE;
    return c;
}

pm_err_flag_type write_reg(uint8_t reg, uint8_t value) {
    if (pm_err_flag_type e = open_device(); e != PM_ERR_FLAG_SUCCESS) return e;
    uint8_t bytes[2] = {reg, value};
    I2cBufDesc d{bytes, 2};
    const I2cTransfer t{&d, 2, PMAPP_CHARGER_ADDRESS, I2C_WRITE_TRANSFER, I2C_CTX_WHOLE};
    uint32_t count = 0;
    // Both bytes, register and value, must have gone out; a short write counts as a failure.
    const bool ok = I2C_Write(g.i2c, &t, &kBus, &count) == 0 && count == 2;
    if (!ok) ++g.write_failures;
    const pm_err_flag_type c = close_device();
    if (!ok) return PMAPP_ERR_I2C;
    return c;
}

// Reads, ORs and writes back, so bits already set survive: 0x80 in the register with bits 0x02
// gives 0x82. A failure of either step is reported as an I2C error.
pm_err_flag_type set_bits(uint8_t reg, uint8_t bits) {
    uint8_t v = 0;
    if (read_reg(reg, &v) != PM_ERR_FLAG_SUCCESS) return PMAPP_ERR_I2C;
    return write_reg(reg, uint8_t(v | bits)) == PM_ERR_FLAG_SUCCESS ? PM_ERR_FLAG_SUCCESS : PMAPP_ERR_I2C;
}

// ---- the one-time start ----

pm_err_flag_type start_locked() {
    if (g.initialised) return PM_ERR_FLAG_SUCCESS;
    if (open_device() != PM_ERR_FLAG_SUCCESS) {
        // No bus: not supported, and not tried again.
        g.supported = false;
        g.initialised = true;
        return PMAPP_ERR_NOT_REACHABLE;
    }
    close_device();
    uint8_t id = 0;
    // The value read is not used; what counts is that the chip answers. If it does not, the set-up
    // is skipped and the start still counts as done.
    g.supported = read_reg(0x00, &id) == PM_ERR_FLAG_SUCCESS;
    if (g.supported) {
        pm_err_flag_type e = set_bits(0x30, 0x80);
        uint32_t ohms = 0;
        // The window is 7500 ohms plus or minus 15 percent: 6375 to 8625. A failed ADC read leaves
        // e at success, so only this step is skipped and the set-up goes on.
        if (e == PM_ERR_FLAG_SUCCESS && pm_utils_get_battery_id(&ohms) == PM_ERR_FLAG_SUCCESS && ohms >= 6375 &&
            ohms <= 8625)
            e = set_bits(0x30, 0x02);
        if (e == PM_ERR_FLAG_SUCCESS) e = set_bits(0x06, 0x03);
        if (e == PM_ERR_FLAG_SUCCESS) e = set_bits(0x09, 0x20);
        uint8_t status = 0;
        if (e == PM_ERR_FLAG_SUCCESS) e = read_reg(0x39, &status) == PM_ERR_FLAG_SUCCESS ? e : PMAPP_ERR_I2C;
        // Leaves before initialised is set, so the next call repeats the whole start. The set-up
        // steps only OR bits in, so repeating them changes nothing already set.
        if (e != PM_ERR_FLAG_SUCCESS) {
            MSG_LOG(MSG_LVL_ERROR, "battery service: charger set-up failed, %u", e);
            return PMAPP_ERR_I2C;   // tried again on the next call
        }
        // The same bit 0x10 of register 0x39 that the status query reports as a missing battery.
        g.present = (status & 0x10) == 0;
    }
    g.initialised = true;
    return PM_ERR_FLAG_SUCCESS;
}

// Every query but state b: started, supported, with a battery.
pm_err_flag_type ready_locked() {
    // Only a start that will be retried returns its own error. A bus that could not be opened has
    // set initialised, so it falls through to "not supported", on the first call as on later ones.
    if (pm_err_flag_type e = start_locked(); e != PM_ERR_FLAG_SUCCESS && !g.initialised) return e;
    if (!g.supported) return PMAPP_ERR_NOT_SUPPORTED;
    if (!g.present) return PMAPP_ERR_NO_BATTERY;
    return PM_ERR_FLAG_SUCCESS;
}

template <typename F>
pm_err_flag_type query(void *out, F body) {
    // Checked before the lock, so a null output neither waits nor triggers the start.
    if (out == nullptr) return PMAPP_ERR_NULL;
    zvrt::MutexGuard held(g_lock.get());
    if (pm_err_flag_type e = ready_locked(); e != PM_ERR_FLAG_SUCCESS) return e;
    return body();
}

}  // namespace

namespace pmapp {

zvrt_mutex *charger_lock() { return g_lock.get(); }
pm_err_flag_type charger_read(uint8_t reg, uint8_t *value) { return read_reg(reg, value); }
pm_err_flag_type charger_write(uint8_t reg, uint8_t value) { return write_reg(reg, value); }

}  // namespace pmapp

extern "C" {

pm_err_flag_type pmapp_zvapi_get_battery_level(uint8_t *percent) {
    return query(percent, [&]() -> pm_err_flag_type {
        uint32_t mv = 0;
        const pm_err_flag_type e = pm_utils_get_vbatt(&mv);
        // The charging current lifts the measured voltage on this PMIC.
        if (pm_get_pmic_model(0) == kModelWithCorrection) {
            uint8_t r = 0;
            // Above 2500 mV the correction is a fiftieth of the excess plus 265: 4000 becomes 4000
            // - (30 + 265) = 3705. The test against 2500 keeps the unsigned subtraction from
            // wrapping, and also skips the correction when the ADC read failed and mv is still 0.
            if (read_reg(0x3C, &r) == PM_ERR_FLAG_SUCCESS && (r & 0x04) != 0 && mv > 2500)
                mv -= (mv - 2500) / 50 + 265;
        }
        if (e != PM_ERR_FLAG_SUCCESS) return e;
        // Raises low values to the bottom of the scale, or the next subtraction would wrap. 2300
        // mV is 0 percent and 4800 mV is 100: 3705 gives 1405 * 100 / 2500 = 56.
        if (mv < 2300) mv = 2300;
        uint32_t pct = (mv - 2300) * 100 / 2500;
        if (pct > 100) pct = 100;
        // The corrected and clamped voltage is kept, not the raw one; pmapp_battery_last() reports
        // these two.
        g.mv = mv;
        g.percent = pct;
        *percent = uint8_t(pct);
        return PM_ERR_FLAG_SUCCESS;
    });
}

pm_err_flag_type pmapp_zvapi_get_battery_status(uint32_t *status) {
    return query(status, [&]() -> pm_err_flag_type {
        uint8_t r = 0;
        if (pm_err_flag_type e = read_reg(0x39, &r); e != PM_ERR_FLAG_SUCCESS) return e;
        // The three bits are compared as a whole, so a case matches only when its bit is the only
        // one of them set.
        switch (r & 0x54) {
        case 0x40: *status = PMAPP_BATT_OVER_VOLTAGE; break;
        case 0x04: *status = PMAPP_BATT_LOW_VOLTAGE; break;
        case 0x10: *status = PMAPP_BATT_MISSING; break;
        default: *status = PMAPP_BATT_GOOD; break;
        }
        return PM_ERR_FLAG_SUCCESS;
    });
}

pm_err_flag_type pmapp_zvapi_get_charger_state_a(uint32_t *state) {
    return query(state, [&]() -> pm_err_flag_type {
        uint8_t r = 0;
        if (pm_err_flag_type e = read_reg(0x38, &r); e != PM_ERR_FLAG_SUCCESS) return e;
        // Bits 0x01 and 0x10, alone or together, give 0; bits 0x04 and 0x40 give 1. None of them,
        // or a mix of the two pairs such as 0x05, gives 2.
        switch (r & 0x55) {
        case 0x01: case 0x10: case 0x11: *state = 0; break;
        case 0x04: case 0x40: case 0x44: *state = 1; break;
        default: *state = 2; break;
        }
        return PM_ERR_FLAG_SUCCESS;
    });
}

// Reads no register: it only needs a battery.
pm_err_flag_type pmapp_zvapi_get_charger_state_b(uint32_t *state) {
    if (state == nullptr) return PMAPP_ERR_NULL;
    zvrt::MutexGuard held(g_lock.get());
    // Does not go through query(), because here a missing charger chip is no error: the state is
    // then 0 with success. Only a supported chip without a battery is refused.
    if (pm_err_flag_type e = start_locked(); e != PM_ERR_FLAG_SUCCESS && !g.initialised) return e;
    if (g.supported && !g.present) return PMAPP_ERR_NO_BATTERY;
    *state = 0;
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pmapp_zvapi_get_charger_flag(uint32_t *flag) {
    return query(flag, [&]() -> pm_err_flag_type {
        uint8_t r = 0;
        if (pm_err_flag_type e = read_reg(0x3D, &r); e != PM_ERR_FLAG_SUCCESS) return e;
        *flag = (r & 0x06) != 0 ? 1 : 0;
        return PM_ERR_FLAG_SUCCESS;
    });
}

pm_err_flag_type pmapp_zvapi_get_charger_state_c(uint32_t *state) {
    return query(state, [&]() -> pm_err_flag_type {
        dal_device_handle chip = nullptr;
        uint32_t family = 0;
        // If the chip information cannot be attached, family stays 0 and the query goes on.
        if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &chip) == DAL_SUCCESS) {
            chipinfo_get_chip_family(chip, &family);
            dal_device_detach(chip);
        }
        if (family == kNoChargerFamily) return PMAPP_ERR_NOT_SUPPORTED;
        if (!g.charger_enabled) {
            *state = 3;
            return PM_ERR_FLAG_SUCCESS;
        }
        uint8_t r = 0;
        if (pm_err_flag_type e = read_reg(0x3E, &r); e != PM_ERR_FLAG_SUCCESS) return e;
        const uint8_t v = r & 0x0F;
        *state = v == 1 ? 0 : (v == 2 || v == 3) ? 1 : 2;
        return PM_ERR_FLAG_SUCCESS;
    });
}

// Either pointer may be null. Both values are 0 until a level has been read successfully.
void pmapp_battery_last(uint32_t *mv, uint32_t *percent) {
    zvrt::MutexGuard held(g_lock.get());
    if (mv != nullptr) *mv = g.mv;
    if (percent != nullptr) *percent = g.percent;
}

int pmapp_battery_supported(void) {
    zvrt::MutexGuard held(g_lock.get());
    // Does not run the start itself, so the answer is 0 until some query has done so.
    return g.initialised && g.supported ? 1 : 0;
}

void pmapp_battery_forget(void) {
    {
        zvrt::MutexGuard held(g_lock.get());
        // Clears the start's results and the I2C handle, so the next query attaches and sets up
        // the chip anew.
        g = Battery{};
    }
    pm_utils_forget();
}

}  // extern "C"
