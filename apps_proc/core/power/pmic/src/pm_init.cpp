// The PMIC drivers' start-up: the log, the SPMI device, discovery of the
// PMIC models and their peripherals, the property sets, and the scan that
// hands each peripheral to its driver.
#include <stdio.h>
#include <string.h>

#include "devcfg.h"
#include "err.h"
#include "memheap.h"
#include "pm_internal.h"
#include "../testing/pmic_testing.h"
#include "spmi_device.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace pmic {

State g;

void log(const char *fmt, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (g.log == nullptr || (g.log_level & 0xFFu) == 0) return;
    ulog_realtime_printf(g.log, 4, fmt, a, b, c, d);
}

namespace {

constexpr uint32_t kLogSize = 8192;
constexpr uint32_t kInitialLogLevel = 2;
constexpr uint32_t kModel36 = 36;

// Fatal errors of start-up, named by their line of this file.
constexpr uint16_t kLineSpmi = 1, kLineModel = 2, kLineTarget = 3, kLineCommon = 4;
constexpr char kFile[] = "pm_init.cpp";

void make_log() {
    if (g.log != nullptr) return;
    if (ulog_core_log_create(&g.log, "PMIC Log", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS)
        ulog_core_set_header(g.log, "Content-Type: text/tagged-log-1.0;");
    else
        g.log = nullptr;
    g.log_level = kInitialLogLevel;
}

void open_spmi() {
    if (dal_string_device_attach(SPMI_DEVICE_NAME, &g.spmi) != DAL_SUCCESS || g.spmi == nullptr ||
        dal_device_open(g.spmi, 0) != DAL_SUCCESS)
        ERR_FATAL_AT(kFile, kLineSpmi, 0, 0, 0);
    g.ready = true;
    g.retries = 1;
}

// A model's property set by its name; the set's properties are named by
// their decimal ids and hold arrays of words.
const uint32_t *property(const dal_prop_handle &h, uint32_t id, uint32_t *length) {
    char name[12];
    snprintf(name, sizeof name, "%u", id);
    dal_prop_value v{};
    if (dal_sys_get_property_value(&h, name, 0, &v) != 0) return nullptr;
    // An array reports its word count plus one.
    if (v.kind != DAL_PROP_TYPE_STRUCT_PTR || v.length < 2) return nullptr;
    if (length != nullptr) *length = v.length - 1;
    return v.val.numbers;
}

}  // namespace

}  // namespace pmic

using namespace pmic;

extern "C" {

void pm(void) {
    // Once per driver framework: a test's new chip starts it afresh.
    if (g.started && spmi_device_live()) return;
    pon_forget();
    rtc_forget();
    gpio_forget();
    vbus_forget();
    g = State{};
    g.started = true;
    make_log();
    open_spmi();
    pm_version_detect();
    pm_target_information_init();
    void *comms = nullptr;
    pm_malloc(sizeof(Comm) * PM_MAX_PMICS * 2, &comms);
    g.comms = static_cast<Comm *>(comms);
    for (uint32_t i = 0; i < PM_MAX_PMICS; ++i) {
        for (uint32_t k = 0; k < 2; ++k) g.comms[2 * i + k] = Comm{g.primary[i] + k, i, 0};
    }
    scan();
    rtc_init();
    gpio_init();
    npa_init_resources();
    g.retries = 2;
}

// This device configuration carries the sets "/apps/pmic/common" and
// "/apps/pwa4" only: a model other than 36 stops start-up.
void pm_target_information_init(void) {
    if (g.targets_open) return;
    const char *model_set = nullptr;
    switch (pm_get_pmic_model(0)) {
    case 3: model_set = "/apps/pwa1"; break;
    case kModel36: model_set = "/apps/pwa4"; break;
    case 15: model_set = "/apps/pwa2"; break;
    default:
        log("PMIC:  Initialization failed to identify PMIC device!");
        ERR_FATAL_AT(kFile, kLineModel, pm_get_pmic_model(0), 0, 0);
    }
    if (dal_sys_get_property_handle_str(model_set, &g.model) != 0 || property(g.model, PM_PROP_GPIO_COUNT, nullptr) == nullptr) {
        log("PMIC:  Initialization failed hProp_target handle retrieval!");
        ERR_FATAL_AT(kFile, kLineTarget, 0, 0, 0);
    }
    if (dal_sys_get_property_handle_str("/apps/pmic/common", &g.common) != 0 ||
        property(g.common, PM_PROP_RTC_BASE, nullptr) == nullptr) {
        log("PMIC:  Initialization failed hProp_common handle retrieval!");
        ERR_FATAL_AT(kFile, kLineCommon, 0, 0, 0);
    }
    g.targets_open = true;
}

const uint32_t *pm_target_information_get_common_info(uint32_t prop_id) {
    return g.targets_open ? property(g.common, prop_id, nullptr) : nullptr;
}

const uint32_t *pm_target_information_get_specific_info(uint32_t prop_id) {
    return g.targets_open ? property(g.model, prop_id, nullptr) : nullptr;
}

uint32_t pm_target_information_get_periph_count_info(uint32_t prop_id, uint32_t index) {
    if (!g.targets_open || index >= PM_MAX_PMICS || g.info[index].model == 0) return 0;
    uint32_t length = 0;
    const uint32_t *v = property(g.model, prop_id, &length);
    return v != nullptr && index < length ? v[index] : 0;
}

void pm_malloc(uint32_t size, void **out) {
    void *p = sys_calloc(1, size);
    if (p == nullptr || out == nullptr) ERR_FATAL_IN("pm_malloc.c", size, 0, 0);
    *out = p;
}

}  // extern "C"

extern "C" void pm_testing_forget(void) {
    pon_forget();
    rtc_forget();
    gpio_forget();
    vbus_forget();
    g = State{};
}

extern "C" void pm_testing_open_access(void) {
    pm_testing_forget();
    make_log();
    open_spmi();
}

extern "C" int pm_testing_found(uint32_t n, uint32_t *slave_id, uint32_t *base, uint32_t *type, uint32_t *subtype) {
    if (n >= g.found_count) return -1;
    const Found &f = g.found[n];
    *slave_id = f.slave_id;
    *base = f.base;
    *type = f.type;
    *subtype = f.subtype;
    return 0;
}

extern "C" void pm_testing_npa_init(void) { npa_init_resources(); }
