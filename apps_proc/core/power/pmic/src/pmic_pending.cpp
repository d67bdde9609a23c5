// PENDING: the PMIC drivers not built yet: the power-on triggers, VBUS
// detection and the PMIC client resource "/pmic/client/sd". They reach the
// PMIC's registers over the SPMI bus (SpmiBus_ReadLong / SpmiBus_WriteLong),
// so that the PMIC acts on them as on the real bus. VBUS detection reads the
// USB block's VBUS status and takes its change interrupt, which follow the
// cable the simulated USB host plugs and unplugs. The power-on triggers are
// only recorded for tests. The client resource is a local node of the graph
// that keeps each vote; the owner turns it into regulator settings.
#include "../testing/pmic_pending_testing.h"
#include "dal.h"
#include "spmi_bus.h"
#include "intc.h"
#include "npa_resource.h"
#include "pm.h"
#include "pmic.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kTriggers = 8;
struct PmicState {
    int trigger_state[kTriggers];   // -1 never asked
    uint32_t trigger_calls;
    bool triggers_known;
};
PmicState g_pmic;

// One byte register of a PMIC over the bus (the core sets itself up on
// first use); a failed read gives 0.
bool bus_up() { return SpmiBus_Open() == SPMI_SUCCESS; }

uint32_t rd(uint32_t slave, uint16_t address) {
    uint8_t b = 0;
    if (SpmiBus_ReadLong(slave, address, &b, 1, nullptr) != SPMI_SUCCESS) return 0;
    return b;
}

void wr(uint32_t slave, uint16_t address, uint32_t value) {
    const uint8_t b = uint8_t(value);
    SpmiBus_WriteLong(slave, address, &b, 1);
}

// The USB block's VBUS status (bit 0 the level) and its latched change
// (bit 0 a change, bit 1 a fall, bit 2 a rise; written ones clear their
// bits; its interrupt line is high while any is set).
constexpr uint16_t kVbusStatus = 0x1308;
constexpr uint16_t kVbusChanged = 0x1310;
constexpr uint32_t kVbusIrq = 190;
constexpr uint32_t kVbusFell = 0x2, kVbusRose = 0x4, kVbusAll = 0x7;

struct Vbus {
    pmic_vbus_cb cb;
    dal_device_handle intc;
};
Vbus g_vbus;

void report_vbus() {
    const uint32_t level = rd(0, kVbusStatus) & 1u;
    if (g_vbus.cb != nullptr) g_vbus.cb(level);
}

// The change register latches the edges since it was cleared: a cable
// pulled and put back before this runs has fallen although its level is
// high again, and is reported low, then high (and a quick plug and pull
// high, then low), so that no edge is lost to the listener.
void vbus_isr(void *) {
    // Only what was read is cleared: an edge after the read keeps the line
    // up and comes through here again.
    const uint32_t changed = rd(0, kVbusChanged) & kVbusAll;
    wr(0, kVbusChanged, changed);
    const uint32_t level = rd(0, kVbusStatus) & 1u;
    if (g_vbus.cb == nullptr) return;
    if (level != 0 && (changed & kVbusFell)) g_vbus.cb(0);
    if (level == 0 && (changed & kVbusRose)) g_vbus.cb(1);
    g_vbus.cb(level);
}

// The PMIC client resource the drivers built so far vote on (modes: 0 off,
// 1 active) that this model's set has no rails for.
npa_resource_state keep_mode(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_client_resources[] = {
    {"/pmic/client/sd", "ModeID", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_client_node = {"/node/pmic/client", keep_mode, 0, nullptr, 0, nullptr,
                                     sizeof g_client_resources / sizeof g_client_resources[0], g_client_resources};

}  // namespace

extern "C" {

// The client resources, brought up by pm.
void pmic_pending_start(void) {
    bus_up();
    // Once per graph: a rebuilt graph (a test's new chip) needs them again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_client_resources[0].name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_client_node, nullptr, nullptr, nullptr);
}

// The triggers are only recorded: the PMIC model has no power-on logic.
pm_err_flag_type pm_pon_trigger_enable(uint32_t pmic_index, uint32_t trigger, uint32_t enable) {
    if (pmic_index != 0) return PM_ERR_FLAG_INVALID_PARAMETER;
    if (trigger >= kTriggers) return PM_ERR_FLAG_PAR2_OUT_OF_RANGE;
    zvrt::IntLock lock;
    if (!g_pmic.triggers_known) {
        for (int &t : g_pmic.trigger_state) t = -1;
        g_pmic.triggers_known = true;
    }
    g_pmic.trigger_state[trigger] = enable != 0 ? 1 : 0;
    ++g_pmic.trigger_calls;
    return PM_ERR_FLAG_SUCCESS;
}

int pmic_pending_pon_trigger(uint32_t trigger) {
    zvrt::IntLock lock;
    return trigger < kTriggers && g_pmic.triggers_known ? g_pmic.trigger_state[trigger] : -1;
}

uint32_t pmic_pending_pon_trigger_calls(void) {
    zvrt::IntLock lock;
    return g_pmic.trigger_calls;
}

int pmic_vbus_register(pmic_vbus_cb cb) {
    if (cb == nullptr || g_vbus.cb != nullptr || !bus_up()) return -1;
    if (g_vbus.intc == nullptr && dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g_vbus.intc) != DAL_SUCCESS)
        return -1;
    g_vbus.cb = cb;
    // A change latched before now is reported by the level read below.
    wr(0, kVbusChanged, kVbusAll);
    if (intc_register_isr(g_vbus.intc, kVbusIrq, vbus_isr, nullptr, INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS) {
        g_vbus.cb = nullptr;
        return -1;
    }
    if (rd(0, kVbusStatus) & 1u) {
        zvrt::IntLock masked;
        report_vbus();
    }
    return 0;
}

void pmic_vbus_unregister(void) {
    if (g_vbus.cb == nullptr) return;
    intc_unregister_isr(g_vbus.intc, kVbusIrq);
    g_vbus.cb = nullptr;
}

void pmic_pending_reset(void) {
    zvrt::IntLock lock;
    g_pmic = PmicState{};
}

}  // extern "C"
