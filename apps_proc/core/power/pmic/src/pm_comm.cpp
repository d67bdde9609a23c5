// pm_comm: the register access layer: every PMIC driver's road to the registers,
// through the SPMI device.
#include "busywait.h"
#include "pm_internal.h"
#include "spmi_device.h"

namespace pmic {

namespace {

constexpr uint32_t kLastAddress = 0xFFFE;
constexpr uint32_t kRetryWaitUs = 5;

// Each public operation asks this before calling read or write, which use g.spmi unchecked. It
// covers the first address only, so the array operations test their last address themselves.
bool usable(uint32_t address) { return g.ready && g.spmi != nullptr && address <= kLastAddress; }

// Reads are tried up to the retry count; the failure is logged by the
// operations that log only once the count is above 1.
pm_err_flag_type read(uint32_t slave_id, uint32_t address, uint8_t *data, uint32_t count, const char *fmt,
                      bool quiet_first) {
    // With a retry count of 0 the loop makes no transfer, and this value makes the call end as a
    // bus error.
    int32_t r = -1;
    for (uint32_t t = 0; t < g.retries; ++t) {
        // The wait falls between attempts only: a count of 3 costs at most two waits, 10 us, and a
        // first-time success costs none.
        if (t > 0) busywait_us(kRetryWaitUs);
        r = Spmi_ReadLong(g.spmi, slave_id, 0, address, data, count, nullptr);
        if (r == SPMI_SUCCESS) return PM_ERR_FLAG_SUCCESS;
    }
    if (!quiet_first || g.retries > 1) log(fmt, slave_id, address, uint32_t(r));
    return PM_ERR_FLAG_BUS_ERR;
}

// A write is attempted once; the retry count applies to reads alone.
pm_err_flag_type write(uint32_t slave_id, uint32_t address, const uint8_t *data, uint32_t count, const char *fmt) {
    const int32_t r = Spmi_WriteLong(g.spmi, slave_id, 0, address, data, count);
    if (r == SPMI_SUCCESS) return PM_ERR_FLAG_SUCCESS;
    log(fmt, slave_id, address, uint32_t(r));
    return PM_ERR_FLAG_BUS_ERR;
}

// The op must be a string literal, since it is joined to its neighbours at compile time. The three
// conversions match the order in which read and write pass their values to log.
#define ERROR_LINE(op) "ERROR: " op ": slave_id=%d, address=%x, error=%d"

}  // namespace

}  // namespace pmic

using namespace pmic;

extern "C" {

pm_err_flag_type pm_comm_read_byte(uint32_t slave_id, uint32_t address, uint8_t *data, uint8_t) {
    if (!usable(address) || data == nullptr) return PM_ERR_FLAG_BUS_ERR;
    return read(slave_id, address, data, 1, ERROR_LINE("pm_comm_read_byte"), false);
}

pm_err_flag_type pm_comm_read_byte_mask(uint32_t slave_id, uint32_t address, uint8_t mask, uint8_t *data, uint8_t) {
    if (!usable(address) || data == nullptr) return PM_ERR_FLAG_BUS_ERR;
    const pm_err_flag_type r = read(slave_id, address, data, 1, ERROR_LINE("pm_comm_read_byte"), true);
    // The kept bits stay in place and are not shifted down: 0xA5 under mask 0xF0 gives 0xA0.
    if (r == PM_ERR_FLAG_SUCCESS) *data &= mask;
    return r;
}

pm_err_flag_type pm_comm_write_byte(uint32_t slave_id, uint32_t address, uint8_t data, uint8_t) {
    if (!usable(address)) return PM_ERR_FLAG_BUS_ERR;
    return write(slave_id, address, &data, 1, ERROR_LINE("pm_comm_write_byte"));
}

pm_err_flag_type pm_comm_write_byte_mask(uint32_t slave_id, uint32_t address, uint8_t mask, uint8_t value, uint8_t) {
    if (!usable(address)) return PM_ERR_FLAG_BUS_ERR;
    uint8_t old = 0;
    pm_err_flag_type r = read(slave_id, address, &old, 1, ERROR_LINE("pm_comm_write_byte_mask"), true);
    // Without the old byte the bits outside the mask are unknown, so a failed read must end here
    // before anything is written.
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    // With old 0xA5, mask 0x0F and value 0x3C this gives 0xA0 | 0x0C = 0xAC. The write follows
    // even when the byte is unchanged, which the interrupt clear in pm_gpio.cpp relies on.
    const uint8_t now = uint8_t((old & ~mask) | (value & mask));
    return write(slave_id, address, &now, 1, ERROR_LINE("pm_comm_write_byte_mask"));
}

pm_err_flag_type pm_comm_write_byte_array(uint32_t slave_id, uint32_t address, uint32_t count, const uint8_t *data,
                                          uint8_t) {
    // The last byte must also be in range: two bytes at 0xFFFD end at 0xFFFE and pass, three are
    // refused.
    if (!usable(address) || data == nullptr || count == 0 || address + count - 1 > kLastAddress)
        return PM_ERR_FLAG_BUS_ERR;
    return write(slave_id, address, data, count, ERROR_LINE("pm_comm_write_byte_array"));
}

pm_err_flag_type pm_comm_read_byte_array(uint32_t slave_id, uint32_t address, uint32_t count, uint8_t *data,
                                         uint8_t) {
    if (!usable(address) || data == nullptr || count == 0 || address + count - 1 > kLastAddress)
        return PM_ERR_FLAG_BUS_ERR;
    // A slot that does not answer is an ordinary result for pm_version_detect, which goes on to
    // the next one, so a failure after a single try is not logged.
    return read(slave_id, address, data, count, ERROR_LINE("pm_comm_read_byte_array"), true);
}

}  // extern "C"
