// Discovery: which PMIC models are present, which peripherals each
// carries, and the scan that hands each peripheral to its driver. It reads
// the registers only through the access layer.
#include "pm_internal.h"

namespace pmic {

namespace {

constexpr uint32_t kIdentAddress = 0x0102;   // metal, all-layer, type, model
constexpr uint32_t kIdentBytes = 7;
constexpr uint32_t kPeripherals = 256;

// The peripheral kinds that have a driver, built or still to come
// (pm_drivers_pending.cpp); others are skipped.
bool has_driver(const pm_peripheral_info &info) {
    switch (info.type) {
    case 7:            // the clock and its alarm
    case 16:           // general-purpose pins
        return true;
    case 20: return info.subtype == 25;   // VBUS
    default: return driver_pending(info);
    }
}

// The scan records what each driver gets; the drivers built (the clock, the
// general-purpose pins) take their peripherals from the record once the
// scan is over.
void hand_to_driver(Comm *comm, const pm_peripheral_info &info) {
    if (!has_driver(info) || g.found_count >= kFoundMax) return;
    g.found[g.found_count++] = Found{uint8_t(comm->slave_id), info.base_address, info.type, info.subtype};
}

}  // namespace

void scan() {
    for (uint32_t i = 0; i < PM_MAX_PMICS; ++i) {
        if (g.info[i].model == 0) continue;
        for (uint32_t k = 0; k < 2; ++k) {
            Comm *comm = &g.comms[2 * i + k];
            for (uint32_t n = 0; n < kPeripherals; ++n) {
                pm_peripheral_info info{};
                info.base_address = uint16_t(n << 8);
                if (pm_get_peripheral_info(comm->slave_id, &info) != PM_ERR_FLAG_SUCCESS) continue;
                hand_to_driver(comm, info);
            }
        }
    }
}

}  // namespace pmic

using namespace pmic;

extern "C" {

void pm_version_detect(void) {
    if (g.detected) return;
    for (uint32_t i = 0; i < PM_MAX_PMICS; ++i) {
        g.info[i] = pm_pmic_info{};
        g.primary[i] = 2 * i;
        uint8_t b[4] = {};
        if (pm_comm_read_byte_array(2 * i, kIdentAddress, 4, b, 0) != PM_ERR_FLAG_SUCCESS) continue;
        if (b[2] != PM_PMIC_TYPE) continue;
        pm_pmic_info &p = g.info[i];
        p.model = b[3];
        p.all_layer_revision = b[1];
        p.metal_revision = b[0];
        // Early parts report one revision low.
        if (p.model == 1) {
            if (p.all_layer_revision < 2) ++p.all_layer_revision;
        } else if (p.all_layer_revision == 0) {
            p.all_layer_revision = 1;
        }
    }
    g.detected = true;
}

uint32_t pm_get_pmic_model(uint32_t index) {
    if (!g.detected || index >= PM_MAX_PMICS) return PM_MODEL_UNKNOWN;
    return g.info[index].model;
}

pm_err_flag_type pm_get_pmic_info(uint32_t index, pm_pmic_info *info) {
    if (info == nullptr) return PM_ERR_FLAG_NULL_POINTER;
    if (!g.detected || index >= PM_MAX_PMICS || g.info[index].model == 0) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    *info = g.info[index];
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_get_pmic_index(uint32_t model, uint32_t *index) {
    if (model == 0 || model == PM_MODEL_UNKNOWN || index == nullptr) return PM_ERR_FLAG_INVALID_MODEL;
    for (uint32_t i = 0; g.detected && i < PM_MAX_PMICS; ++i) {
        if (g.info[i].model == model) {
            *index = i;
            return PM_ERR_FLAG_SUCCESS;
        }
    }
    return PM_ERR_FLAG_NO_MATCH;
}

pm_err_flag_type pm_get_slave_id(uint32_t index, uint32_t slave, uint32_t *slave_id) {
    if (slave_id == nullptr) return PM_ERR_FLAG_NULL_POINTER;
    if (!g.detected || slave > 1 || index >= PM_MAX_PMICS || g.info[index].model == 0)
        return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    *slave_id = g.primary[index] + slave;
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_get_peripheral_info(uint32_t slave_id, pm_peripheral_info *info) {
    if (info == nullptr) return PM_ERR_FLAG_PERIPHERAL_NULL;
    const uint16_t base = info->base_address;
    *info = pm_peripheral_info{};
    info->base_address = base;
    uint8_t b[kIdentBytes] = {};
    const pm_err_flag_type r = pm_comm_read_byte_array(slave_id, base, kIdentBytes, b, 0);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (b[4] == 0 || b[5] == b[6]) return PM_ERR_FLAG_INVALID_PERIPHERAL;
    info->type = b[4];
    info->subtype = b[5];
    info->digital_minor = b[0];
    info->digital_major = b[1];
    info->analog_minor = b[2];
    info->analog_major = b[3];
    return PM_ERR_FLAG_SUCCESS;
}

}  // extern "C"
