// The USB start-up: platform, settings, composition, memory, controller and
// PHY, the stack with the device's description, VBUS detection.
#include "hsusb_start.h"

#include <cstdio>
#include <cstring>

#include "cdc_init.h"
#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_bam.h"
#include "hsu_al_mem.h"
#include "hsu_bam_sm.h"
#include "hsu_conf_sel.h"
#include "hsu_hal.h"
#include "hsu_ids.h"
#include "hsu_log.h"
#include "hsu_log_svc.h"
#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"
#include "hsu_platform.h"
#include "hsu_vregmgr.h"
#include "hw_io.h"
#include "jslave.h"
#include "jstart.h"
#include "hsusb_start_internal.h"

namespace {

constexpr uint32_t kChipSerialFuse = 0x000A6134u;
constexpr uint32_t kStartCallbacks = 10;
// The USB 2.0 descriptor counts power in units of 2 mA, hence 250 for 500 mA.
constexpr uint8_t kMaxPower = 250;   // 500 mA
constexpr uint8_t kVendorRequestAccepted = 0x81;

// The PHY tuning table: {address, byte}; 0xFFFFFFFF skips, 0 ends.
struct Tune {
    uint32_t addr;
    uint8_t value;
};
constexpr uint32_t kSkip = 0xFFFFFFFFu;
// The order matters because some registers are written more than once and the last value stays:
// 0x6C078 gets 0x88, then 0x89, and 0x6C090 gets 0x60, 0xE0 and 0x60 again.
constexpr Tune kPhyTuning[32] = {
    {kSkip, 0},    {kSkip, 0},    {kSkip, 0},    {kSkip, 0},    {0x6C0C4, 0x05}, {0x6C074, 0x12}, {0x6C0E8, 0x0D},
    {kSkip, 0},    {0x6C078, 0x88}, {0x6C07C, 0xDB}, {kSkip, 0}, {kSkip, 0},    {0x6C08C, 0x23}, {0x6C090, 0x60},
    {kSkip, 0},    {kSkip, 0},    {0x6C098, 0x63}, {0x6C09C, 0x03}, {0x6C0A0, 0x1D}, {0x6C0A4, 0x03}, {kSkip, 0},
    {0x6C080, 0x61}, {0x6C074, 0x12}, {0x6C0B0, 0x00}, {0x6C078, 0x89}, {0x6C0AC, 0x00}, {0x6C090, 0xE0},
    {0x6C060, 0x02}, {kSkip, 0},  {0x6C074, 0x10}, {0x6C090, 0x60}, {0, 0},
};

// The start-up data refer to one another by pointer: controller to params, params to info and
// config, config to entries, info to serial. Static storage keeps those pointers valid after hsusb
// returns.
struct Start {
    char serial[128];
    core_device_info info;
    core_fd_entry entries[4];
    core_config_param config;
    core_device_params params;
    jslave_controller controller;
    bool started;
    struct {
        hsu_start_cb cb;
        uint32_t core;
    } callbacks[kStartCallbacks];
    // Set just before the start callbacks run; from then on a callback registered for core 0 is
    // called at once.
    bool core_ready;
};
Start g;

// Accepts request 0x81 alone, with an empty reply; any other request returns -1.
int vendor_in(uint8_t bRequest, uint16_t, uint16_t, uint8_t *, uint16_t, uint16_t *reply_length) {
    if (bRequest != kVendorRequestAccepted) return -1;
    *reply_length = 0;
    return 0;
}

void observer(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t) {}

// On the fatal path: the USB log says the stack saw it go down.
void hsu_err_fatal() { HSU_ULOG(HSU_LOG_ENG, "ERROR_FATAL"); }

// Host ready: the core may present the device.
void device_ready(int ready, void *) {
    if (ready) core_allow_enumeration(0);
    else core_disallow_enumeration(0);
}

void write_phy_tuning() {
    uint32_t first = 0, last = 0;
    // The walk ends at the zero address or after 32 entries, whichever comes first.
    for (uint32_t i = 0; i < 32 && kPhyTuning[i].addr != 0; ++i) {
        if (kPhyTuning[i].addr == kSkip) continue;
        // Index 0 doubles as "none written yet", which works while the table's first entry is a
        // skip. With the present table the log line reads start 4, end 30.
        if (first == 0) first = i;
        last = i;
        out_byte(kPhyTuning[i].addr, kPhyTuning[i].value);
    }
    HSU_ULOG(HSU_LOG_ENG, "start %u, end %u", first, last);
}

// Controller and PHY up: the platform initialisation, then on real boards
// the PHY's reset, power, clocks and tuning.
void bring_up_controller() {
    hsu_hal_init();
    // The bus layer needs the platform's operations before hsu_os_bus_platform_init is called
    // below.
    hsu_platform_attach_bus(0);
    // The OS abstraction leaves its giant lock with the start-up until the
    // stack has started.
    if (hsu_os_abstract_init() != 0) ERR_FATAL(0, 0, 0);
    hsu_os_bus_platform_init(0);
    if (hsu_platform_kind() != HSU_PLATFORM_PRODUCTION) return;   // emulation boards: none here
    // Index 1 is the PHY: its reset is held for 100 us, then released with another 100 us to
    // settle. Power and clocks follow, and only then the tuning writes.
    hsu_clkmgr_config_reset(1, 1);
    hsu_os_delay_us(100);
    hsu_clkmgr_config_reset(0, 1);
    hsu_os_delay_us(100);
    hsu_clkmgr_npa_on(0);
    hsu_clkmgr_clk_on(0);
    write_phy_tuning();
    hsu_os_delay_us(20);
    hsu_os_delay_us(100);
    // No reload: the settings were already read at the start of hsusb.
    hsu_phy_utils_config_phy(0, 0);
}

void describe_device(const hsu_composition_row &row) {
    // Lower-case hex without leading zeros: a fuse value of 0x00AB12CD gives the serial "ab12cd".
    std::snprintf(g.serial, sizeof g.serial, "%lx", static_cast<unsigned long>(in_dword(kChipSerialFuse)));
    const bool second_product = row.kind == HSU_COMP_KIND_SECOND_PRODUCT;
    g.info = core_device_info{};
    g.info.vendor_id = HSU_VENDOR_ID;
    g.info.product_id = row.product_id;
    // 0x02 is the USB communications device class; 0 leaves the class to the interfaces.
    g.info.dev_class = row.kind == HSU_COMP_KIND_CDC_CLASS ? 0x02 : 0;
    g.info.product = second_product ? "Tarn Halv" : "Torvane Halvern RSX";
    g.info.manufacturer = "Torvane, Incorporated";
    g.info.serial_number = g.serial;
    g.info.bcd_usb = 0x0200;
    g.info.config_string = "Torvane Configuration";
    // Serial, modem, network and type-11 functions, in that order; classes
    // without functions are left out.
    static constexpr struct {
        // An index into row.counts, not a number of functions.
        uint32_t count;
        uint8_t type;
    } kClasses[] = {{HSU_COUNT_SERIAL, DEVICE_TYPE_OBEX}, {HSU_COUNT_MODEM, DEVICE_TYPE_ACM},
                    {HSU_COUNT_NETWORK, DEVICE_TYPE_ECM}, {HSU_COUNT_TYPE11, 11}};
    // The loop below does not look at slot 0, so a composition that uses it stops here rather than
    // losing functions silently.
    if (row.counts[0] != 0) ERR_FATAL(row.counts[0], 0, 0);
    // Counts the classes present and so the entries filled, at most four, the size of g.entries.
    // Two serial functions and one modem give {OBEX, 2}, {ACM, 1} and n = 2.
    uint32_t n = 0;
    for (const auto &c : kClasses)
        if (row.counts[c.count] != 0) g.entries[n++] = core_fd_entry{c.type, row.counts[c.count], nullptr};
    if (n == 0) ERR_FATAL(row.index, 0, 0);
    g.config = core_config_param{n, g.entries, "USB3.0 configuration 0",
                                 CORE_CONFIG_SELF_POWERED | CORE_CONFIG_REMOTE_WAKEUP, kMaxPower};
    g.params = core_device_params{};
    g.params.core_type = 1;
    g.params.device_info = &g.info;
    g.params.config_count = 1;
    g.params.configs = &g.config;
    g.params.handlers.vendor_in = vendor_in;
    g.params.handlers.observer = observer;
    // Product id and serial are staged for every composition, but the boot loader's record is
    // written only when this is not the second product. Staging the serial also clears its skip
    // flag, so the copy includes it.
    hsu_boot_dload_set_pid(row.product_id);
    hsu_boot_dload_set_serial(g.serial);
    if (!second_product) hsu_boot_dload_copy_to_record();
}

void start_stack(void *memory, uint32_t phys, uint32_t size) {
    // Points at g.params, so describe_device must have filled it before.
    g.controller = jslave_controller{0, JSLAVE_CONTROLLER_USB3_DEVICE, &g.params};
    jstart_args args{};
    args.pools[0] = jos_mem_region{memory, phys, size};
    args.controller_count = 1;
    args.controllers = &g.controller;
    const int rc = jstart_stack(&args);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_FATAL, "USB stack start failed: %d", rc);
        ERR_FATAL(rc, 0, 0);
    }
}

}  // namespace

extern "C" {

void hsusb(void) {
    // These three calls go in order: the composition row used throughout the start-up is current
    // only after the choice, and the settings must be loaded before they are read below.
    hsu_conf_sel_detect_platform();
    hsu_conf_sel_nv_init();
    hsu_conf_sel_choose_composition();
    const hsu_composition_row &row = *hsu_conf_sel_current();
    const hsu_log_start_config log = {hsu_conf_sel_nv_value(HSU_NV_DUN_LOG_ENABLED),
                                      uint8_t(hsu_conf_sel_nv_value(HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING)), 0};
    hsu_log_start(&log);
    const uint32_t size = log.dun_log_enabled ? HSU_STACK_MEMORY_DUN_LOG : HSU_STACK_MEMORY;
    void *memory = nullptr;
    uint32_t phys = 0;
    // The block becomes the stack's only memory pool, in start_stack.
    if (usb_alloc_memory(size, &memory, &phys) == 0) ERR_FATAL(size, 0, 0);
    // The adaptation layers' packet-buffer watch and bounce buffer.
    hsu_al_dsm_utils_init();
    hsu_health_diag_register();
    bring_up_controller();
    describe_device(row);
    hsu_bam_sm_init();
    hsu_bam_sm_register_set_device_ready(device_ready, nullptr);
    hsu_al_bam_init();
    // Static, so the table outlives this call. It is set before the stack starts, which brings up
    // the functions listed by describe_device.
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    start_stack(memory, phys, size);
    // The stack start leaves the giant lock held by its caller.
    hsu_os_giant_unlock();
    // Left until the stack runs, since a VBUS report posts bus events for core 0 and calls its
    // interrupt handler.
    hsu_vregmgr_pmic_vbus_register();
    g.started = true;
    if (err_crash_cb_register(hsu_err_fatal) == 0) ERR_FATAL(0, 0, 0);
    MSG_LOG(MSG_LVL_HIGH, "USB started: composition %u, product id 0x%04x", row.selection,
        row.product_id);
    // Callbacks registered up to now are called in the loop below, in order of their places; later
    // ones are called by hsu_conf_sel_register_start_cb itself.
    g.core_ready = true;
    for (const auto &c : g.callbacks)
        if (c.cb != nullptr && c.core == 0) c.cb(0);
}

int hsu_conf_sel_stack_started(void) { return g.started ? 1 : 0; }

// Takes the first free place. Places are not given back, and registering the same callback twice
// takes two. The callback may run before this returns, in the caller's context. A null callback
// gives 0.
int hsu_conf_sel_register_start_cb(hsu_start_cb cb, uint32_t core) {
    if (cb == nullptr) return 0;
    for (auto &c : g.callbacks) {
        if (c.cb != nullptr) continue;
        c.cb = cb;
        c.core = core;
        if (core == 0 && g.core_ready) cb(core);
        return 1;
    }
    return 0;
}

}  // extern "C"
