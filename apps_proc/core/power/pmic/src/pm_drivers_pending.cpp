// PENDING: the drivers of the PMIC's switched-mode and linear regulators,
// clock buffers, multi-purpose pins and PBS client are not built yet; the
// scan records their peripherals in the found list, which no driver reads.
// (Linear regulators 2 and 5 are driven through the power processor's
// resources, pm_npa.cpp.) Each driver, once built, takes its kind out of this
// list and reads its peripherals from the record.
#include "pm_internal.h"

namespace pmic {

bool driver_pending(const pm_peripheral_info &info) {
    switch (info.type) {
    case 3: case 28:   // switched-mode regulators
    case 4:            // linear regulators
    case 6:            // clock buffers
    case 17:           // multi-purpose pins
    case 22:           // PBS client
        return true;
    default: return false;
    }
}

}  // namespace pmic
