// The PMIC drivers' shared state: the access layer, the log, discovery.
#pragma once

#include <stdint.h>

#include "dal.h"
#include "pm.h"
#include "ulog_core.h"

namespace pmic {

// The communication record of one (PMIC, slave): drivers keep a pointer.
struct Comm {
    uint32_t slave_id;
    uint32_t pmic_index;
    uint32_t spare;
};

// A peripheral the scan handed to a driver.
struct Found {
    uint8_t slave_id;
    uint16_t base;
    uint8_t type, subtype;
};
constexpr uint32_t kFoundMax = 64;

struct State {
    bool ready;                  // the access layer may touch the bus
    uint32_t retries;            // tries of a read: 1 until pm ends, then 2
    dal_device_handle spmi;
    ulog_handle log;
    uint32_t log_level;          // logging on while its low byte is non-zero
    bool detected;
    pm_pmic_info info[PM_MAX_PMICS];
    uint32_t primary[PM_MAX_PMICS];
    bool targets_open;
    dal_prop_handle common, model;
    Comm *comms;                 // 7 PMICs x 2 slaves
    Found found[kFoundMax];
    uint32_t found_count;
    bool started;
};
extern State g;

// A line in the "PMIC Log" while logging is on (the log keeps the format
// and the words, so strings go as literal formats).
void log(const char *fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);

// Every present PMIC's slaves, peripheral by peripheral: each one present
// goes to its driver.
void scan();
// Whether the peripheral is of a kind whose driver is not built yet (the
// scan records it all the same).
bool driver_pending(const pm_peripheral_info &info);

// Back to the state before pm (tests).
void pon_forget();

// The clock's driver records for the clocks the scan found, then the
// calendar layer's set-up (pm runs it after the scan).
void rtc_init();
void rtc_forget();

// The pins' driver records for the pins the scan found (pm runs it).
void gpio_init();
void gpio_forget();

// VBUS detection back to unregistered (tests).
void vbus_forget();

// The regulators over the power processor and the PMIC client resources
// (once per graph; pm runs it).
void npa_init_resources();

}  // namespace pmic
