// Whatever the PMICs' identity registers and their peripherals'
// identification bytes hold, discovery and the scan stay sound: a PMIC is
// present only with the type byte 0x51 and then has the model it reports,
// and only present peripherals of a kind with a driver reach a driver, from
// the slaves of present PMICs. Reads may fail.
//
// Input: the identification bytes of the peripherals, 8 per peripheral
// number, slave by slave (0..13), repeated to fill; byte 0's low bits make
// every read whose (slave + peripheral) is a multiple of them fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pm_internal.h"

namespace {

constexpr uint32_t kSlaves = 2 * PM_MAX_PMICS;
uint8_t g_ident[kSlaves][256][8];
uint32_t g_fail_every;

uint8_t ident(uint32_t slave, uint32_t address) {
    return g_ident[slave][(address >> 8) & 0xFF][address & 0xFF];
}

}  // namespace

namespace pmic {
State g;
void log(const char *, uint32_t, uint32_t, uint32_t, uint32_t) {}
}  // namespace pmic

extern "C" pm_err_flag_type pm_comm_read_byte_array(uint32_t slave_id, uint32_t address, uint32_t count,
                                                    uint8_t *data, uint8_t) {
    if (slave_id >= kSlaves || data == nullptr || address > 0xFFFE) return PM_ERR_FLAG_BUS_ERR;
    if (g_fail_every > 1 && (slave_id + (address >> 8)) % g_fail_every == 0) return PM_ERR_FLAG_BUS_ERR;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t a = address + k;
        data[k] = (a & 0xFF) < 8 ? ident(slave_id, a) : 0;
    }
    return PM_ERR_FLAG_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    g_fail_every = data[0] & 0x1F;
    uint8_t *flat = &g_ident[0][0][0];
    for (size_t i = 0; i < sizeof g_ident; ++i) flat[i] = size > 1 ? data[1 + i % (size - 1)] : 0;
    using pmic::g;
    g = pmic::State{};
    g.ready = true;
    g.retries = 1;
    static pmic::Comm comms[kSlaves];
    g.comms = comms;
    pm_version_detect();
    for (uint32_t i = 0; i < PM_MAX_PMICS; ++i) {
        comms[2 * i] = pmic::Comm{2 * i, i, 0};
        comms[2 * i + 1] = pmic::Comm{2 * i + 1, i, 0};
        const uint32_t model = pm_get_pmic_model(i);
        if (model == 0) continue;
        if (ident(2 * i, 0x0104) != PM_PMIC_TYPE || model != ident(2 * i, 0x0105)) abort();
    }
    pmic::scan();
    if (g.found_count > pmic::kFoundMax) abort();
    for (uint32_t n = 0; n < g.found_count; ++n) {
        const pmic::Found &f = g.found[n];
        if (f.slave_id >= kSlaves || pm_get_pmic_model(f.slave_id / 2) == 0) abort();
        const uint8_t type = ident(f.slave_id, f.base + 4), subtype = ident(f.slave_id, f.base + 5);
        if (type == 0 || subtype == ident(f.slave_id, f.base + 6) || type != f.type || subtype != f.subtype) abort();
        if (type == 20 && subtype != 25) abort();
        if (type == 1 || type == 8) abort();   // no driver for these kinds
    }
    return 0;
}
