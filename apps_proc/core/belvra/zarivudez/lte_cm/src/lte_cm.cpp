// The connection manager: "lte_cm_thread" and its state machine, the event
// procedures, the service information and the shutdown slot.
#include "lte_cm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_power_debug.h"
#include "blv_print.h"
#include "cm_internal.h"
#include "cm_log.h"
#include "cm_pdn.h"
#include "cms.h"
#include "dss_netctrl.h"
#include "fw_env.h"
#include "lte_cm_testing.h"
#include "memheap.h"
#include "zv_rtos.h"

namespace {

// A thread steps a state machine that brings up the LTE data connection, watches it and rebuilds
// it when it fails. Each step takes the next command and gives it to the current state's handler;
// the procedure behind it makes blocking modem requests, stores the answers as numbers in g_cm and
// as text in g_info, and names the command to follow. Other threads steer it through the work mode
// and cm_set_next_cmd, so what they share is guarded by cm::lock(). Shutdown turns the work mode
// off, and the off procedure acknowledges it.
constexpr uint32_t kThreadPriority = 152;
constexpr uint32_t kStackBytes = 16384;

// The machine's own record in numbers; g_info holds the matching texts for readers outside. Fields
// that other threads also reach are used under cm::lock(), while state and pending_cmd are left to
// the manager's thread.
struct cm_context {
    cm_state state;
    uint32_t state_since;
    uint8_t cmd_lock;   // under cm::lock()
    cm_cmd next_cmd;    // under cm::lock()
    // Parked by cm_wait_then while next_cmd is CM_CMD_IDLE; the idle step moves it back into
    // next_cmd.
    cm_cmd pending_cmd;
    cm_cmd last_cmd;
    uint32_t idle_since;
    uint8_t sim_state;
    char imsi[16], imei[16], iccid[21];
    // Set to 1 before each check that decides something, and cleared only by a serving status of
    // 2, so a failed request counts as no service.
    uint32_t not_in_service;
    zvz7k_operator_info op;
    uint32_t band, channel;
    uint8_t service_type, roaming;
    zvz7k_signal_info signal;
    zvz7k_tx_rx_power tx_rx;
    int32_t network_time;   // 1 once the network's time was read and posted
    char wan[46];
    uint8_t debug_mode, radio_mode;  // debug_mode: the copy of "dbg_cm" cm_debug_enabled would answer
    int32_t roaming_enable;
    // 0 while the attach profile is being written, then 1 for success or -1 for failure.
    int32_t attach_result;
    int32_t edrx_enable, edrx_ptw, edrx_cycle;
    zvz7k_edrx_info edrx_in_use;
    // 1 from the first update pass until cm_reset_modem_info; on_call_event uses it to tell a loss
    // during a running call from an earlier one.
    uint32_t update_stage;
    zvz7k_band_selection bands;
    // retry policy
    uint32_t policy_num;
    uint16_t *policy;
    // Index of the next wait in policy, raised after each failed activation. Equal to policy_num,
    // it means the retries are used up.
    uint32_t retry_index;
    uint8_t lost_while_resting;   // the network was lost while resting with the retries used up
};

// Payload of OEM_PSW_IN_SERVICE_MSG. Four bytes, two 16-bit values and twelve bytes make 20 with
// no padding, so two records can be compared with memcmp.
struct cm_service_info {
    uint8_t status, type, roaming, zero;
    uint16_t band, channel;
    uint8_t zeros[12];
};
static_assert(sizeof(cm_service_info) == 20, "service information is 20 bytes");

// Payload of OEM_PDN_STATUS_MSG: 128 + 2 + 2 = 132 bytes. result is 1 for a call that came up and
// 0 for a failed attempt.
struct PdnStatus {
    char apn[128];
    uint16_t retry_index;
    uint16_t result;
};
static_assert(sizeof(PdnStatus) == 132, "PDN status is 132 bytes");

cm_context g_cm;
cm::cm_pdn_context g_pdn;
cm::cm_modem_info g_info;
zvz7k_cell_location g_location;
// Behind cm::lock(). The procedures release it before they call each other or the modem, and take
// it again to store the answer.
zvrt::LazyMutex g_lock;
// Set once the radio was switched on by attach_event; until then reset_event has no service to
// report as gone.
bool g_attach_made;
// 0 is normal running, 1 a shutdown asked for, 2 a shutdown acknowledged.
std::atomic<int> g_shutdown{0};
cm_service_info g_last_posted;
// Keeps the zeroed g_last_posted from being taken for a record that was really sent.
bool g_posted_once;

TX_THREAD g_thread;
alignas(8) uint8_t g_stack[kStackBytes];
bool g_started;
std::atomic<bool> g_initialised{false};   // cm_init has run

// What tests put in place of the thread's sleeps and the loop's posts.
void (*g_sleep)(uint32_t ticks) = nullptr;
int (*g_post)(uint32_t id, const void *payload, uint32_t length) = nullptr;

void sleep_ticks(uint32_t ticks) {
    if (g_sleep != nullptr)
        g_sleep(ticks);
    else
        tx_thread_sleep(ticks);
}

void post(uint32_t id, const void *payload, uint32_t length) {
    if (g_post != nullptr)
        g_post(id, payload, length);
    else
        blv_loop_msg_enqueue(id, payload, length);
}

uint32_t uptime_s() { return get_uptime_msecs() / 1000; }

// N comes from the array's own type, so the width cannot disagree with the field.
template <size_t N>
void put_text(char (&field)[N], const char *text) {
    cm::copy_text(field, N, text);
}

// A value as decimal text in its field (cut to the field's width).
template <size_t N>
void put(char (&field)[N], const char *fmt, long long v) {
    // The longest long long, -9223372036854775808, needs 20 characters and the terminator, so 24
    // is enough.
    char t[24];
    snprintf(t, sizeof t, fmt, v);
    put_text(field, t);
}

// "enable:cycle:ptw" in an eDRX text field.
template <size_t N>
void put_edrx(char (&field)[N], int enable, int cycle, int ptw) {
    // Three ints of up to 11 characters, two colons and the terminator take 36 bytes at most.
    char t[40];
    snprintf(t, sizeof t, "%d:%d:%d", enable, cycle, ptw);
    put_text(field, t);
}

int32_t work_mode() {
    zvrt::MutexGuard held(cm::lock());
    return g_info.work_mode;
}

bool work_mode_driven() {
    zvrt::MutexGuard held(cm::lock());
    return g_info.work_mode_driven != 0;
}

void set_work_mode(int32_t mode) {
    zvrt::MutexGuard held(cm::lock());
    g_info.work_mode = mode;
}

// cm_api_set_radio_mode_response: the request itself leaves the mode in the context.
void set_radio(uint8_t mode) { zvz7k_request_set_radio_mode(mode, &g_cm.radio_mode); }

// ---- requests and what they leave in the context and the information ----

// cm_api_get_serving_system_info_response is this call.
void read_serving_system() {
    zvz7k_serving_system s{};
    // 2 is the result the readers here take as success. Anything else leaves the earlier values in
    // place, which is why callers that must know set not_in_service to 1 first.
    if (zvz7k_request_get_serving_system_info(&s) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.not_in_service = s.status == 2 ? 0 : 1;
    g_cm.service_type = s.type;
    put(g_info.srv_type, "%lld", s.type);
    CM_LOG("serving_status:%d\n\r", int(s.status));
}

// cm_api_get_roaming_status_response is this call.
void read_roaming() {
    zvz7k_roaming_status r{};
    if (zvz7k_request_get_roaming_status(&r) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.roaming = r.indicator;
    put(g_info.roaming, "%lld", r.indicator);
}

// cm_api_get_current_operator_response is this call.
void read_operator() {
    // Starts from the last values, so a field the request does not fill keeps what it had instead
    // of becoming 0.
    zvz7k_operator_info op = g_cm.op;
    if (zvz7k_request_get_current_operator(&op) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.op = op;
    put(g_info.mcc, "%lld", op.mcc);
    put(g_info.mnc, "%lld", op.mnc);
    put(g_info.lac, "%lld", op.lac);
    put(g_info.tac, "%lld", op.tac);
    put(g_info.cell_id, "%lld", op.cell_id);
}

// The cell id and the neighbour lists; each request leaves its out as it
// was when it asked nothing (the GNSS engine holds the radio).
// cm_api_get_cell_id_info_response and cm_api_get_cell_location_info_response are this call.
void read_cell() {
    // Preset before each request: a result of 2 with this value still in place means nothing was
    // asked, and the old cell data is kept.
    constexpr uint32_t kUnread = 0xFFFFFFFFu;
    uint32_t id = kUnread;
    if (zvz7k_request_get_cell_id_info(&id) == 2 && id != kUnread) {
        zvrt::MutexGuard held(cm::lock());
        g_cm.op.cell_id = id;
        put(g_info.cell_id, "%lld", id);
    }
    auto *location = static_cast<zvz7k_cell_location *>(malloc(sizeof(zvz7k_cell_location)));
    if (location == nullptr) return;
    // malloc leaves the block unset, so the marker has to be written before the request.
    location->lte_count = kUnread;
    if (zvz7k_request_get_cell_location_info(location) == 2 && location->lte_count != kUnread) {
        zvrt::MutexGuard held(cm::lock());
        g_location = *location;
        put(g_info.lte_neighbours, "%lld", location->lte_count);
        put(g_info.wcdma_neighbours, "%lld", location->wcdma_count);
    }
    free(location);
}

// cm_api_get_current_band_info_response is this call.
void read_band() {
    zvz7k_band_info b{g_cm.band, g_cm.channel};
    if (zvz7k_request_get_current_band_info(&b) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.band = b.band;
    g_cm.channel = b.channel;
    put(g_info.band, "%lld", b.band);
    put(g_info.channel, "%lld", b.channel);
}

// cm_api_get_signal_strength_response is this call.
void read_signal() {
    zvz7k_signal_info s = g_cm.signal;
    if (zvz7k_request_get_signal_strength(&s) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.signal = s;
    put(g_info.snr, "%lld", s.snr);
    put(g_info.rssi, "%lld", s.rssi);
    put(g_info.rsrp, "%lld", s.rsrp);
}

// cm_api_get_tx_rx_power_response is this call.
void read_tx_rx() {
    uint8_t type;
    zvz7k_tx_rx_power p;
    {
        // The service type and the old powers are copied out first, so the lock is not held during
        // the modem request.
        zvrt::MutexGuard held(cm::lock());
        type = g_cm.service_type;
        p = g_cm.tx_rx;
    }
    if (zvz7k_request_get_tx_rx_power(type, &p) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.tx_rx = p;
    put(g_info.tx_power, "%lld", p.tx);
    put(g_info.rx_power, "%lld", p.rx);
    CM_LOG("tx_rx\n\r");
}

// The network's time, once: posted to the customer module as {year - 1900,
// month - 1, day, hour, minute, second}.
// cm_api_get_network_time_response is this call.
void read_network_time() {
    zvz7k_network_time t{};
    // On failure network_time stays 0, and the next update pass asks again.
    if (zvz7k_request_get_network_time(&t) != 2) return;
    // 5 March 2024 becomes {124, 2, 5, ...}, the way struct tm counts years and months.
    const int32_t v[6] = {int32_t(t.year) - 1900, int32_t(t.month) - 1, t.day, t.hour, t.minute, t.second};
    post(OEM_RTC_MODEM_TIME, v, sizeof v);
    {
        zvrt::MutexGuard held(cm::lock());
        g_cm.network_time = 1;
    }
    CM_LOG("get_network_time\n");
    CM_LOG("year:%u, month:%u, day:%u, hour:%u, minute:%u, second:%u\n", unsigned(t.year), unsigned(t.month),
           unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
}

// cm_api_get_ue_edrx_response is this call.
void read_edrx_in_use() {
    zvz7k_edrx_info e{};
    if (zvz7k_request_get_ue_edrx_params(&e) != 2) return;
    zvrt::MutexGuard held(cm::lock());
    g_cm.edrx_in_use = e;
    put_edrx(g_info.edrx_in_use, e.enable, e.cycle_length, e.ptw);
}

// cm_api_get_imei_response, cm_api_get_iccid_response and cm_api_get_imsi_response are this call.
void read_identities() {
    char imei[ZVZ7K_IMEI_LEN] = {};
    char iccid[ZVZ7K_ICCID_LEN] = {};
    zvz7k_imsi_info imsi{};
    // All three requests are made before the lock is taken. Each answer is stored on its own, so
    // one that fails leaves the earlier identity; the IMSI must also be marked valid.
    const bool have_imei = zvz7k_request_get_imei_info(imei) == 2;
    const bool have_iccid = zvz7k_request_get_iccid(iccid) == 2;
    const bool have_imsi = zvz7k_request_get_imsi_info(&imsi) == 2 && imsi.valid;
    zvrt::MutexGuard held(cm::lock());
    if (have_imei) {
        put_text(g_cm.imei, imei);
        put_text(g_info.imei, imei);
    }
    if (have_iccid) {
        put_text(g_cm.iccid, iccid);
        put_text(g_info.iccid, iccid);
    }
    if (have_imsi) {
        put_text(g_cm.imsi, imsi.imsi);
        put_text(g_info.imsi, imsi.imsi);
    }
}

// ---- eDRX ----

void set_edrx_settings() {
    int enable = 0, cycle = 0, ptw = 0;
    char text[sizeof g_info.edrx_config];
    {
        zvrt::MutexGuard held(cm::lock());
        // The text can be changed from outside, so it is copied under the lock and parsed from the
        // copy.
        memcpy(text, g_info.edrx_config, sizeof text);
    }
    // Ends the text whatever the field held, so the log and sscanf stop inside the copy.
    text[sizeof text - 1] = '\0';
    CM_LOG("edrx_pre_enable:%d\n\r", int(g_cm.edrx_enable));
    CM_LOG("edrx_pre_cycle_length:%d\n\r", int(g_cm.edrx_cycle));
    CM_LOG("edrx_pre_ptw:%d\n\r", int(g_cm.edrx_ptw));
    CM_LOG("edrx_info:%s\n\r", text);
    // "1:5:3" gives enable 1, cycle 5 and ptw 3. Text without three numbers is ignored and the
    // settings in use stay.
    if (sscanf(text, "%d:%d:%d", &enable, &cycle, &ptw) != 3) return;
    // This runs at the start of most procedures, so the modem is asked only when a value differs
    // from the last one taken.
    if (enable == g_cm.edrx_enable && cycle == g_cm.edrx_cycle && ptw == g_cm.edrx_ptw) return;
    g_cm.edrx_enable = enable;
    g_cm.edrx_cycle = cycle;
    g_cm.edrx_ptw = ptw;
    // The structure takes ptw before cycle, the reverse of the text's order.
    const zvz7k_edrx_info e{uint8_t(enable), uint8_t(ptw), uint8_t(cycle)};
    // cm_api_set_ue_edrx_response: nothing here uses the result.
    zvz7k_request_set_ue_edrx_params(&e);
}

// The opening of most procedures: false when the work mode is off (the
// machine is then on its way to the off procedure).
bool opening() {
    set_edrx_settings();
    if (work_mode() != 0) return true;
    set_radio(0);
    get_service_info_callback(1);
    cm_set_next_cmd(CM_CMD_OFF, __func__);
    return false;
}

// ---- procedures ----

void load_retry_policy() {
    int num = 0;
    // A missing or negative count becomes 0, which means no policy: pdn_activate_event then
    // retries every time after 2 seconds, without a limit.
    if (cms_get_int(cm::kPdnConf, "pdn_retry_policy_num", &num) != 0 || num < 0) num = 0;
    // A count that is too large is refused as a whole, not cut to 255.
    if (num > 255) {
        CM_LOG("numPolicy %d refused\n\r", num);
        num = 0;
    }
    free(g_cm.policy);
    // Zeroed, so an entry that at_getPDN_RP leaves unfilled is a wait of 0 seconds, which
    // cm_wait_then raises to one tick.
    g_cm.policy = num > 0 ? static_cast<uint16_t *>(calloc(size_t(num), sizeof(uint16_t))) : nullptr;
    // Follows the allocation, not the configured count: if calloc fails, the manager runs without
    // a policy and does not index a null pointer.
    g_cm.policy_num = g_cm.policy != nullptr ? uint32_t(num) : 0;
    {
        zvrt::MutexGuard held(cm::lock());
        g_cm.retry_index = 0;
    }
    if (g_cm.policy_num != 0) at_getPDN_RP(g_cm.policy, int(g_cm.policy_num));
    CM_LOG("numPolicy = %d\n\r", int(g_cm.policy_num));
    for (uint32_t i = 0; i < g_cm.policy_num; ++i) CM_LOG("PxpPolicy[%u] = %d\n\r", unsigned(i), int(g_cm.policy[i]));
}

// Writes the profile used for the network attach. When the data connection uses the same APN, the
// profile carries its address type and credentials; with a different APN it is written as IPv4v6
// without credentials.
void set_attach_pdp_context() {
    zvz7k_pdp_profile *p = static_cast<zvz7k_pdp_profile *>(calloc(1, sizeof(zvz7k_pdp_profile)));
    if (p == nullptr) return;
    cm::copy_text(p->apn, sizeof p->apn, g_pdn.attach_apn);
    if (strcmp(g_pdn.apn, g_pdn.attach_apn) == 0) {
        p->credentials = 1;
        p->pdp_type = g_pdn.pdp_type;
        p->auth_type = g_pdn.auth_type;
        cm::copy_text(p->user, sizeof p->user, g_pdn.user);
        cm::copy_text(p->password, sizeof p->password, g_pdn.password);
    } else {
        p->credentials = 0;
        p->pdp_type = cm::CM_PDP_IPV4V6;
    }
    g_cm.attach_result = 0;
    // cm_api_set_pdp_context_response is this line.
    g_cm.attach_result = zvz7k_request_set_pdp_context(p) == 2 ? 1 : -1;
    memset(p, 0, sizeof *p);
    free(p);
    // The request answers before it returns: the first poll finds its result.
    CM_LOG("wait pdp profile modification..\n\r");
    CM_LOG("update pdp profile %s\n\r", g_cm.attach_result == 1 ? "success" : "fail");
}

// Starts the connection from the beginning: configuration is read again, handed to the modem, and
// the attach follows. It also turns the work mode on, so a reset that reaches this point ends an
// earlier "off".
void reset_event() {
    CM_LOG("do reset event\n\r");
    set_work_mode(1);
    g_cm.lost_while_resting = 0;
    // The radio stays off while the bands, the attach profile and eDRX are written; attach_event
    // switches it on.
    set_radio(0);
    // cm_api_set_frequency_band_response: nothing here uses the result.
    zvz7k_request_set_frequency_band(&g_cm.bands);
    if (g_attach_made) get_service_info_callback(1);
    load_retry_policy();
    // A refused value is only logged, and the reset goes on with what g_pdn holds.
    if (cm::read_pdn_context(&g_pdn) != 0) CM_LOG("pdn context: a value was refused\n\r");
    CM_LOG("ATTACH_APN::%s\n\r", g_pdn.attach_apn);
    CM_LOG("APN:%s\n\r", g_pdn.apn);
    CM_LOG("pdpTYpe:%d\n\r", int(g_pdn.pdp_type));
    CM_LOG("authTYpe:%d\n\r", int(g_pdn.auth_type));
    CM_LOG("authName:%s\n\r", g_pdn.user);
    // Never the password itself.
    CM_LOG("authPassword:%s\n\r", g_pdn.password[0] != '\0' ? "********" : "");
    set_attach_pdp_context();
    // Sent without comparing: cm_init put the configured values in the context but did not send
    // them, so set_edrx_settings would see no change.
    const zvz7k_edrx_info e{uint8_t(g_cm.edrx_enable), uint8_t(g_cm.edrx_ptw), uint8_t(g_cm.edrx_cycle)};
    zvz7k_request_set_ue_edrx_params(&e);
    cm_set_next_cmd(CM_CMD_NW_ATTACH, __func__);
}

void attach_event() {
    CM_LOG("do nw attach event\n\r");
    set_edrx_settings();
    if (work_mode() != 0) {
        set_radio(1);
        // Gives the radio two seconds (200 ticks) before the SIM is asked for.
        sleep_ticks(200);
        g_attach_made = true;
        cm_set_next_cmd(CM_CMD_GET_SIM_STATUS, __func__);
    } else {
        set_radio(0);
        get_service_info_callback(1);
        cm_set_next_cmd(CM_CMD_OFF, __func__);
    }
}

void sim_event() {
    CM_LOG("do get sim status\n\r");
    if (!opening()) return;
    read_identities();
    uint8_t sim = 0;
    // cm_api_get_sim_status_response is this block.
    if (zvz7k_request_get_sim_status(&sim) == 2) {
        zvrt::MutexGuard held(cm::lock());
        g_cm.sim_state = sim;
        put(g_info.sim_state, "%lld", zvz7k_sim_module_code(sim));
    }
    if (g_cm.sim_state == 2) {
        {
            zvrt::MutexGuard held(cm::lock());
            // With the SIM at 2, the context's copies are emptied and the identities read again.
            // The texts in g_info stay until a new answer replaces them.
            g_cm.imsi[0] = g_cm.imei[0] = '\0';
        }
        read_identities();
    }
    // States 2 and 3 let the search start. Any other is asked for again after a wait, and a failed
    // request is judged by the state stored last.
    if (g_cm.sim_state != 2 && g_cm.sim_state != 3) {
        CM_LOG("sim not ready\n\r");
        cm_wait_then(CM_CMD_GET_SIM_STATUS, 3000, __func__);
        return;
    }
    cm_set_next_cmd(CM_CMD_NW_SEARCH, __func__);
}

bool in_service() {
    zvrt::MutexGuard held(cm::lock());
    return g_cm.not_in_service == 0;
}

void search_event() {
    CM_LOG("do nw search event\n\r");
    if (!opening()) return;
    {
        zvrt::MutexGuard held(cm::lock());
        // Assumed out of service until this pass's request says otherwise; an old 0 would let a
        // failed request through as "in service".
        g_cm.not_in_service = 1;
    }
    read_serving_system();
    if (!in_service()) {
        cm_wait_then(CM_CMD_NW_SEARCH, 1000, __func__);
        return;
    }
    // The signal too: without it the texts would show zeros until a call
    // is up, while the cell's other values are already read.
    read_signal();
    read_operator();
    read_cell();
    read_roaming();
    read_band();
    read_edrx_in_use();
    cm_set_next_cmd(CM_CMD_CHECK_ROAMING, __func__);
}

void roaming_event() {
    CM_LOG("do check roaming event\n\r");
    if (!opening()) return;
    read_roaming();
    // Passes on the home network, or anywhere when roaming is enabled. Otherwise the search is
    // repeated, so a return to the home network is noticed.
    if (g_cm.roaming == 0 || g_cm.roaming_enable != 0) {
        cm_set_next_cmd(CM_CMD_PDN_SETUP, __func__);
        return;
    }
    CM_LOG("roaming not enable");
    cm_wait_then(CM_CMD_NW_SEARCH, 3000, __func__);
}

void pdn_setup_event() {
    CM_LOG("do pdn setup event\n\r");
    if (!opening()) return;
    cm_set_next_cmd(CM_CMD_PDN_ACTIVATE, __func__);
}

// Reports the attempt with the index as it was before the failure is counted: the first failure
// carries 0, the second 1, and a success after two failures 2.
void post_pdn_status(uint16_t result) {
    PdnStatus s{};
    cm::copy_text(s.apn, sizeof s.apn, g_pdn.apn);
    {
        zvrt::MutexGuard held(cm::lock());
        s.retry_index = uint16_t(g_cm.retry_index);
    }
    s.result = result;
    post(OEM_PDN_STATUS_MSG, &s, sizeof s);
}

void pdn_activate_event() {
    CM_LOG("do pdn activate event\n\r");
    if (!opening()) return;
    zvz7k_pdn_context *ctx = static_cast<zvz7k_pdn_context *>(calloc(1, sizeof(zvz7k_pdn_context)));
    // Lack of memory is not a failed activation: the same command comes back without using up a
    // retry.
    if (ctx == nullptr) {
        cm_wait_then(CM_CMD_PDN_ACTIVATE, 2000, __func__);
        return;
    }
    cm::copy_text(ctx->apn, sizeof ctx->apn, g_pdn.apn);
    cm::copy_text(ctx->user, sizeof ctx->user, g_pdn.user);
    cm::copy_text(ctx->password, sizeof ctx->password, g_pdn.password);
    ctx->auth_type = g_pdn.auth_type;
    ctx->pdp_type = g_pdn.pdp_type;
    zvz7k_pdn_address a{};
    const int rc = zvz7k_request_activate_pdn_connection(ctx, &a);
    memset(ctx, 0, sizeof *ctx);
    free(ctx);
    // cm_api_pdn_activate_response is this block.
    if (rc == 2) {
        {
            zvrt::MutexGuard held(cm::lock());
            put_text(g_cm.wan, a.address[0] != '\0' ? a.address : "0.0.0.0");
            put_text(g_info.wan, g_cm.wan);
        }
        post_pdn_status(1);
        read_tx_rx();
        read_operator();
        read_cell();
        read_serving_system();
        // Handled first by activating_handler, which moves to the active state and passes the
        // command on.
        cm_set_next_cmd(CM_CMD_PDN_UPDATE, __func__);
        return;
    }
    post_pdn_status(0);
    uint32_t index;
    {
        zvrt::MutexGuard held(cm::lock());
        index = g_cm.retry_index;
    }
    uint32_t wait_s;
    if (g_cm.policy_num == 0) {
        wait_s = 2;
    } else if (index >= g_cm.policy_num) {
        // With the policy {5, 10}, the first failure waits 5 seconds and the second 10. The third
        // finds index 2 equal to policy_num and goes to off_event, which rests instead of
        // resetting.
        CM_LOG("pdn retry has expired\r\n");
        cm_set_next_cmd(CM_CMD_OFF, __func__);
        return;
    } else {
        wait_s = g_cm.policy[index];
    }
    CM_LOG("wait %d seconds to do pdn retry\r\n", int(wait_s));
    {
        zvrt::MutexGuard held(cm::lock());
        ++g_cm.retry_index;
    }
    cm_wait_then(CM_CMD_PDN_ACTIVATE, wait_s * 1000, __func__);
}

void pdn_update_event() {
    CM_LOG("do pdn update event\n\r");
    {
        zvrt::MutexGuard held(cm::lock());
        // From here on, a lost network makes on_call_event have the worker switch the radio off.
        g_cm.update_stage = 1;
    }
    sleep_ticks(1);
    if (!opening()) return;
    {
        zvrt::MutexGuard held(cm::lock());
        g_cm.not_in_service = 1;
    }
    read_serving_system();
    if (!in_service()) {
        // 10 ms is one tick. The reset then closes the call in the active state before the
        // inactive state starts over.
        cm_wait_then(CM_CMD_RESET, 10, __func__);
        return;
    }
    if (g_cm.network_time == 0) read_network_time();
    // A flag of 2 is treated as the call having been dropped by the network, although the serving
    // system still answers.
    if (zvz7k_pdn_call_flag() == 2) {
        get_service_info_callback(4);
        if (work_mode_driven()) {
            // Its module switches the connection on again when it wants it.
            set_work_mode(0);
            cm_set_next_cmd(CM_CMD_OFF, __func__);
            return;
        }
        // Nobody else drives the connection: it is brought back as at start,
        // the search waiting for the network and the activation retried by
        // the policy.
        CM_LOG("call dropped by the network: reconnecting\n\r");
        cm_set_next_cmd(CM_CMD_RESET, __func__);
        return;
    }
    read_signal();
    read_operator();
    read_tx_rx();
    read_cell();
    read_band();
    read_edrx_in_use();
    // Queues itself again, so the values are refreshed for as long as the call holds.
    cm_wait_then(CM_CMD_PDN_UPDATE, 1000, __func__);
}

void pdn_deactivate_event() {
    CM_LOG("do pdn deactivate event\n\r");
    // cm_api_pdn_deactivate_response: nothing here uses the result.
    zvz7k_request_deactivate_pdn_connection();
}

// While resting with the retries used up: true once the serving system,
// asked at each rest, was seen out of service and then in service again.
bool network_came_back() {
    {
        zvrt::MutexGuard held(cm::lock());
        g_cm.not_in_service = 1;
    }
    read_serving_system();
    if (!in_service()) {
        // Remembered across rests, because the loss and the return are seen in different calls. A
        // network that merely stayed in service does not restart the policy.
        g_cm.lost_while_resting = 1;
        return false;
    }
    if (g_cm.lost_while_resting == 0) return false;
    g_cm.lost_while_resting = 0;
    return true;
}

// Reached when the work mode is off or the retries are used up, and repeats itself every few
// seconds. With work mode 1 it resets unless the policy is exhausted; otherwise it stays off,
// which is also where a shutdown is acknowledged.
void off_event() {
    CM_LOG("off_event\n\r");
    cm_reset_modem_info();
    if (work_mode() == 1) {
        uint32_t index;
        {
            zvrt::MutexGuard held(cm::lock());
            index = g_cm.retry_index;
        }
        // With two policy entries, an index of 0 or 1 resets at once and 2 rests. Without a policy
        // there is nothing to exhaust.
        if (g_cm.policy_num == 0 || index != g_cm.policy_num) {
            cm_set_next_cmd(CM_CMD_RESET, __func__);
            return;
        }
        if (!work_mode_driven() && network_came_back()) {
            // The retries were used up on a network that has since gone and
            // come back: the policy starts over.
            CM_LOG("network back after the retries expired: reconnecting\n\r");
            cm_set_next_cmd(CM_CMD_RESET, __func__);
            return;
        }
    } else {
        {
            zvrt::MutexGuard held(cm::lock());
            // Lets the test above choose a reset as soon as the work mode is 1 again, even if the
            // retries had been used up before.
            g_cm.retry_index = 0;
        }
        int expected = 1;
        // Only the change from 1 to 2 acknowledges, so the repeated off procedure answers a
        // shutdown once.
        if (g_shutdown.compare_exchange_strong(expected, 2)) blv_shutdown_ack(BLV_SHUTDOWN_EVENT_BLV_CM);
    }
    // The rest also serves as the poll for a work mode that was switched on again.
    cm_wait_then(CM_CMD_OFF, 3000, __func__);
}

void detach_event() {
    CM_LOG("do nw detach event\n\r");
    cm_set_next_cmd(CM_CMD_RESET, __func__);
}

// ---- state handlers ----

int back_to_inactive(bool deactivate, bool release_line) {
    if (deactivate) pdn_deactivate_event();
    cm_reset_modem_info();
    if (release_line) CM_LOG("do release wan ip event\n\r");
    // next_cmd is left alone, so the same RESET or EXIT is dispatched once more on the next step,
    // now to inactive_handler, which carries it out.
    cm_set_state(CM_INACTIVE_STATE);
    return 0;
}

// Before the search: SIM, attach and reset work runs here. CM_CMD_NW_SEARCH only changes the state
// and queues the command again, so the search itself runs one step later in search_handler.
int inactive_handler(cm_cmd cmd) {
    switch (cmd) {
    case CM_CMD_RESET: reset_event(); return 0;
    case CM_CMD_GET_SIM_STATUS: sim_event(); return 0;
    case CM_CMD_NW_DETACH: detach_event(); return 0;
    case CM_CMD_NW_ATTACH: attach_event(); return 0;
    case CM_CMD_NW_SEARCH:
        cm_set_state(CM_SEARCH_STATE);
        cm_set_next_cmd(CM_CMD_NW_SEARCH, __func__);
        return 0;
    case CM_CMD_OFF: off_event(); return 0;
    case CM_CMD_EXIT:
        // The device application has no process to end: the machine goes
        // back to its reset instead.
        reset_event();
        return 0;
    default: return -1;
    }
}

// Looks for service and checks roaming. A reset from here has no data call to close, so
// back_to_inactive is told not to deactivate.
int search_handler(cm_cmd cmd) {
    switch (cmd) {
    case CM_CMD_RESET:
    case CM_CMD_EXIT: return back_to_inactive(false, false);
    case CM_CMD_CHECK_ROAMING: roaming_event(); return 0;
    case CM_CMD_NW_DETACH:
        detach_event();
        // detach_event has queued a reset; with the state now inactive, the next step starts it
        // directly.
        cm_set_state(CM_INACTIVE_STATE);
        return 0;
    case CM_CMD_NW_SEARCH: search_event(); return 0;
    case CM_CMD_PDN_SETUP:
        cm_set_state(CM_ACTIVATING_STATE);
        cm_set_next_cmd(CM_CMD_PDN_SETUP, __func__);
        return 0;
    case CM_CMD_PDN_ACTIVATE: return 0;
    case CM_CMD_OFF: off_event(); return 0;
    default: return -1;
    }
}

// Here an activation may have been tried, so a reset deactivates the data call before leaving.
int activating_handler(cm_cmd cmd) {
    switch (cmd) {
    case CM_CMD_RESET:
    case CM_CMD_EXIT: return back_to_inactive(true, false);
    case CM_CMD_NW_DETACH:
        detach_event();
        cm_set_state(CM_INACTIVE_STATE);
        return 0;
    case CM_CMD_PDN_SETUP: pdn_setup_event(); return 0;
    case CM_CMD_PDN_ACTIVATE: pdn_activate_event(); return 0;
    case CM_CMD_PDN_UPDATE:
        cm_set_state(CM_ACTIVE_STATE);
        cm_set_next_cmd(CM_CMD_PDN_UPDATE, __func__);
        return 0;
    case CM_CMD_OFF: off_event(); return 0;
    default: return -1;
    }
}

// The call is up and CM_CMD_PDN_UPDATE keeps coming round. Leaving by reset deactivates the call
// first.
int active_handler(cm_cmd cmd) {
    switch (cmd) {
    case CM_CMD_RESET:
    case CM_CMD_EXIT: return back_to_inactive(true, true);
    case CM_CMD_NW_DETACH:
        detach_event();
        cm_set_state(CM_INACTIVE_STATE);
        return 0;
    case CM_CMD_PDN_UPDATE: pdn_update_event(); return 0;
    case CM_CMD_OFF: off_event(); return 0;
    default: return -1;
    }
}

// Indexed by g_cm.state without a range check, so the order must follow the values of cm_state; a
// new state needs an entry here and in kStateNames.
int (*const kHandlers[])(cm_cmd) = {inactive_handler, search_handler, activating_handler, active_handler};

const char *const kStateNames[] = {"inactive", "search", "activating", "active"};
// Indexed by the command's value, 0 to 16: a new command needs its name in the same place and a
// new limit in cm_cmd_name.
const char *const kCmdNames[] = {"CM_CMD_RESET",     "CM_CMD_INIT_RDX",       "CM_CMD_GET_SIM_STATUS",
                                 "CM_CMD_CHECK_CONNECT", "CM_CMD_CHECK_ROAMING", "CM_CMD_NW_DETACH",
                                 "CM_CMD_NW_ATTACH", "CM_CMD_NW_SEARCH",      "CM_CMD_STANDBY",
                                 "CM_CMD_PDN_SETUP", "CM_CMD_PDN_ACTIVATE",   "CM_CMD_PDN_SUCCESS",
                                 "CM_CMD_PDN_UPDATE", "CM_CMD_PDN_DEACTIVATE", "CM_CMD_IDLE",
                                 "CM_CMD_OFF",       "CM_CMD_EXIT"};

// Read anew at each step, so a changed setting takes effect without a restart. Text that does not
// begin with a number gives 0, which is user mode.
bool factory_mode() {
    char value[128] = {};
    fw_getenv("factory", value, sizeof value);
    CM_LOG("factory=%s\r\n", value);
    return strtol(value, nullptr, 10) != 0;
}

void cm_main(uint32_t) {
    cm_init();
    for (;;) {
        // One command per step, with 100 ticks between steps. A 3-second cm_wait_then therefore
        // takes about 5 seconds: 300 ticks inside the procedure, 100 before the idle step and 100
        // before the pending command.
        lte_cm_step();
        sleep_ticks(100);
    }
}

// The data call's events beyond its flag (the data-call service's context).
void on_call_event(int event, void *buffer);

// The data-call service, and the manager's ear on its call's events.
void cm_setup() {
    if (zvapi_DSS_Init(0) != 0) CM_LOG("dss_init error\n\r");
    zvz7k_pdn_set_event_hook(on_call_event);
}

// Runs in the data-call service's context, so modem work and freeing are passed to the worker.
// Event 2 is a lost network: before the first update pass it is only reported as no service,
// afterwards the radio is dropped. Event 6 carries a buffer to give back.
void on_call_event(int event, void *buffer) {
    if (event == 2) {
        uint32_t stage;
        {
            zvrt::MutexGuard held(cm::lock());
            stage = g_cm.update_stage;
        }
        if (stage == 0)
            get_service_info_callback(1);
        else if (cm_worker_notify(CM_WORKER_EVENT_NETWORK_LOST, 0) != 0)
            CM_LOG("ERR: no net notify\n\r");
    } else if (event == 6 && buffer != nullptr) {
        if (cm_worker_notify(CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE, uintptr_t(buffer)) != 0) {
            CM_LOG("ERR: NIPD DL DATA - notify\n\r");
            dss_netctrl_free(buffer, __LINE__);   // not lost when the worker cannot take it
        }
    }
}

int cm_shutdown_callback(uint32_t) {
    // Stored before the work mode changes, so when the manager sees mode 0 and reaches off_event,
    // the request is already there to acknowledge. This callback itself does not wait.
    g_shutdown.store(1);
    set_work_mode(0);
    CM_LOG("prepare shutdown notifier.\n\r");
    return 0;
}

}  // namespace

namespace cm {
zvrt_mutex *lock() { return g_lock.get(); }
// A reference to the live record, not a copy: hold cm::lock() for as long as it is used.
cm_modem_info &info() { return g_info; }
zvz7k_cell_location &location() { return g_location; }
int shutdown_state() { return g_shutdown.load(); }
}  // namespace cm

extern "C" {

// Takes an int and checks the range, so an unexpected value can be logged without reading past the
// table.
const char *cm_state_name(int state) { return state >= 0 && state <= 3 ? kStateNames[state] : "???"; }
const char *cm_cmd_name(int cmd) { return cmd >= 0 && cmd <= 16 ? kCmdNames[cmd] : "???"; }

void cm_set_state(cm_state state) {
    CM_LOG("state %s -> %s\n\r", cm_state_name(g_cm.state), cm_state_name(state));
    g_cm.state = state;
    g_cm.state_since = uptime_s();
}

// Can be called from other threads. Once a RESET or EXIT is queued, cmd_lock refuses everything
// but EXIT until the inactive state starts it. If the worker queues a reset during an update pass,
// the CM_CMD_IDLE at the end of that pass is refused and the reset survives. Returns -1 when
// refused.
int cm_set_next_cmd(cm_cmd cmd, const char *caller) {
    zvrt::MutexGuard held(cm::lock());
    if (g_cm.cmd_lock != 0 && cmd != CM_CMD_EXIT) {
        CM_LOG("%s: %s refused, %s pending\n\r", caller != nullptr ? caller : "", cm_cmd_name(cmd),
               cm_cmd_name(g_cm.next_cmd));
        return -1;
    }
    if (cmd == CM_CMD_RESET || cmd == CM_CMD_EXIT) g_cm.cmd_lock = 1;
    g_cm.next_cmd = cmd;
    return 0;
}

// Blocks the manager's thread for the delay, then queues CM_CMD_IDLE, so the command itself is
// dispatched two steps later.
void cm_wait_then(cm_cmd cmd, uint32_t ms, const char *caller) {
    g_cm.pending_cmd = cmd;
    // 100 ticks make a second: 1000 ms is 100 ticks and 10 ms is 1. Under 10 ms the division gives
    // 0, which is raised to one tick so the thread still yields.
    uint32_t ticks = ms * 100 / 1000;
    sleep_ticks(ticks != 0 ? ticks : 1);
    g_cm.idle_since = uptime_s();
    cm_set_next_cmd(CM_CMD_IDLE, caller);
}

void cm_fsm_dispatch(void) {
    cm_cmd cmd;
    {
        zvrt::MutexGuard held(cm::lock());
        // Read, not removed: a command stays in next_cmd and is dispatched again until something
        // replaces it. back_to_inactive relies on this.
        cmd = g_cm.next_cmd;
        if (cmd == CM_CMD_IDLE) {
            // The delay is over: the pending command goes to the state next.
            g_cm.next_cmd = g_cm.pending_cmd;
            return;
        }
        // A reset is handed over once the inactive state starts it.
        if ((cmd == CM_CMD_RESET || cmd == CM_CMD_EXIT) && g_cm.state == CM_INACTIVE_STATE) g_cm.cmd_lock = 0;
        g_cm.last_cmd = cmd;
    }
    CM_LOG("state:%s, cmd:%s\n\r", cm_state_name(g_cm.state), cm_cmd_name(cmd));
    // Called after the lock is released, since the procedures take it themselves and may sleep for
    // seconds.
    kHandlers[g_cm.state](cmd);
}

// Clears what belongs to a connection and a cell. The IMEI, IMSI, ICCID and SIM state stay, as
// they do not depend on the network.
void cm_reset_modem_info(void) {
    zvrt::MutexGuard held(cm::lock());
    g_cm.service_type = 0;
    g_cm.signal = {};
    g_cm.op.mcc = g_cm.op.mnc = g_cm.op.cell_id = 0;
    g_cm.channel = g_cm.band = 0;
    g_cm.roaming = 0;
    for (char *t : {g_info.srv_type, g_info.snr, g_info.rssi, g_info.mcc, g_info.mnc, g_info.sid, g_info.nid,
                    g_info.cell_id, g_info.channel, g_info.tx_power, g_info.rx_power, g_info.roaming})
        strcpy(t, "0");
    put_text(g_cm.wan, "0.0.0.0");
    put_text(g_info.wan, "0.0.0.0");
    // From here a lost network is again only reported, until the next update pass.
    g_cm.update_stage = 0;
}

// Tells the customer module about a change of service: 1 stands for no service and 4 for a call
// dropped by the network. The record is built and compared under the lock and posted after it is
// released.
void get_service_info_callback(int status) {
    // Posted once per change: a record equal to the last one posted is not
    // posted again (status 1 always carries zeros, whatever the cell).
    cm_service_info rec{};
    {
        zvrt::MutexGuard held(cm::lock());
        rec.status = uint8_t(status);
        if (status != 1) {
            rec.type = g_cm.service_type;
            rec.roaming = g_cm.roaming;
            rec.band = uint16_t(g_cm.band);
            rec.channel = uint16_t(g_cm.channel);
        }
        if (g_posted_once && memcmp(&rec, &g_last_posted, sizeof rec) == 0) return;
        g_last_posted = rec;
        g_posted_once = true;
    }
    CM_LOG("send_callback\n\r");
    CM_LOG("Service status:%d\n\r", status);
    post(OEM_PSW_IN_SERVICE_MSG, &rec, sizeof rec);
}

void cm_init(void) {
    {
        zvrt::MutexGuard held(cm::lock());
        // Freed first, because clearing the context would lose the only pointer to the policy.
        free(g_cm.policy);
        g_cm = {};
    }
    int v = 0;
    g_cm.debug_mode = uint8_t(cms_get_int(cm::kDebugConf, "dbg_cm", &v) == 0 ? v : 0);
    CM_LOG("Mode:%d\n\r", int(g_cm.debug_mode));
    // Without the setting, roaming is allowed.
    g_cm.roaming_enable = cms_get_int(cm::kPdnConf, "roaming_enable", &v) == 0 ? v : 1;
    CM_LOG("roaming_mode:%d\n\r", int(g_cm.roaming_enable));
    const cm::EdrxConfig edrx = cm::read_edrx_config();
    g_cm.edrx_enable = edrx.enable;
    g_cm.edrx_cycle = edrx.cycle_length;
    g_cm.edrx_ptw = edrx.ptw;
    {
        zvrt::MutexGuard held(cm::lock());
        // Written with the same values as the context, so set_edrx_settings sees a change only
        // once someone edits the text.
        put_edrx(g_info.edrx_config, edrx.enable, edrx.cycle_length, edrx.ptw);
    }
    char rfid[1025] = {};
    fw_getenv("rfid", rfid, sizeof rfid);
    if (rfid[0] == '\0') {
        CM_LOG("rfid: null\n\r");
    } else {
        CM_LOG("rfid: %s\n\r", rfid);
        // Fills the band selection that reset_event sends to the modem at every reset.
        cm::parse_rfid(rfid, &g_cm.bands);
    }
    CM_LOG("sel_lte_m1_band_num: %d\n\r", int(g_cm.bands.m1_count));
    CM_LOG("sel_lte_nb1_band_num: %d\n\r", int(g_cm.bands.nb1_count));
    // The manager goes on without its worker: cm_worker_notify then returns -1, and on_call_event
    // frees the buffers itself.
    if (cm_worker_init() != 0) CM_LOG("ERR: cm_worker_init()\n\r");
    zvy5m_setup_command_channel();
    cm_shutdown_register_callback();
    cm_setup();
    {
        zvrt::MutexGuard held(cm::lock());
        // Written directly, as cm_set_next_cmd could refuse it if a command had come in while the
        // callbacks above were being set up.
        g_cm.next_cmd = CM_CMD_RESET;
        g_cm.cmd_lock = 0;
    }
    cm_reset_modem_info();
    cm_set_state(CM_INACTIVE_STATE);
    // Set last, so cm_describe does not print a context that is still being filled.
    g_initialised.store(true);
}

void cm_shutdown_register_callback(void) {
    if (blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_CM, cm_shutdown_callback) != 0) CM_LOG("register failed.\n\r");
}

int cm_shutdown_state(void) { return g_shutdown.load(); }

int lte_cm_init(void) {
    // A second call succeeds without creating another thread. g_started is set only after a
    // successful creation, so a failed start can be tried again.
    if (g_started) return 0;
    const uint32_t rc = tx_thread_create(&g_thread, "lte_cm_thread", cm_main, 0, g_stack, sizeof g_stack,
                                         kThreadPriority, kThreadPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        blv_printf("Failed to create thread for command (%u).\n\r", unsigned(rc));
        return -1;
    }
    g_started = true;
    blv_thread_list_add(&g_thread);
    return 0;
}

uint32_t cm_describe(char *out, uint32_t size) {
    if (out == nullptr || size == 0) return 0;
    if (!g_initialised.load()) {
        // A factory boot, or the thread not yet in its first step.
        cm::copy_text(out, size, "state: not started\n");
        return uint32_t(strlen(out));
    }
    // Held for the whole print, so the fields belong to one moment.
    zvrt::MutexGuard held(cm::lock());
    const int n = snprintf(out, size,
                           "state: %s\nlast command: %s\nretry index: %u\nwork mode: %d\n"
                           "mcc: %s\nmnc: %s\ncell id: %s\ntac: %s\nlac: %s\nservice type: %s\nroaming: %s\n"
                           "band: %s\nchannel: %s\nrssi: %s\nsnr: %s\nrsrp: %s\nwan: %s\nimei: %s\nimsi: %s\n"
                           "iccid: %s\nsim: %s\nedrx: %s (in use %s)\n",
                           cm_state_name(g_cm.state), cm_cmd_name(g_cm.last_cmd), unsigned(g_cm.retry_index),
                           int(g_info.work_mode), g_info.mcc, g_info.mnc, g_info.cell_id, g_info.tac, g_info.lac,
                           g_info.srv_type, g_info.roaming, g_info.band, g_info.channel, g_info.rssi, g_info.snr,
                           g_info.rsrp, g_info.wan, g_info.imei, g_info.imsi, g_info.iccid, g_info.sim_state,
                           g_info.edrx_config, g_info.edrx_in_use);
    // snprintf returns the length it wanted: with size 100 and a text of 350, the result is 99,
    // the characters really stored before the terminator.
    return n < 0 ? 0 : n >= int(size) ? size - 1 : uint32_t(n);
}

// ---- testing ----

void lte_cm_step(void) {
    if (factory_mode()) {
        CM_LOG("Factory mode, stop cm fsm\n\r");
        // The machine is stopped in factory mode, but a shutdown must still be answered. off_event
        // moves the request to 2, so this runs once per shutdown.
        if (g_shutdown.load() == 1) off_event();
        return;
    }
    CM_LOG("User mode, start cm fsm\n\r");
    cm_fsm_dispatch();
}

// A null pointer brings back the real sleep or the real post.
void lte_cm_testing_hooks(void (*sleep)(uint32_t ticks), int (*post_fn)(uint32_t, const void *, uint32_t)) {
    g_sleep = sleep;
    g_post = post_fn;
}

int lte_cm_testing_state(void) { return g_cm.state; }
int lte_cm_testing_next_cmd(void) {
    zvrt::MutexGuard held(cm::lock());
    return g_cm.next_cmd;
}
uint32_t lte_cm_testing_retry_index(void) {
    zvrt::MutexGuard held(cm::lock());
    return g_cm.retry_index;
}
void lte_cm_testing_shutdown(void) { cm_shutdown_callback(0); }
void lte_cm_testing_reset(void) {
    // Removed first, so no call event reaches the worker while its memory is being freed.
    zvz7k_pdn_set_event_hook(nullptr);
    cm::worker_forget();
    g_started = false;
    g_attach_made = false;
    g_initialised.store(false);
    g_shutdown.store(0);
    g_posted_once = false;
    g_last_posted = {};
    // g_cm is not cleared here; cm_init does that when the next run begins.
    zvrt::MutexGuard held(cm::lock());
    g_info = {};
    g_location = {};
}
void lte_cm_testing_set_rssi(const char *text) {
    zvrt::MutexGuard held(cm::lock());
    snprintf(g_info.rssi, sizeof g_info.rssi, "%s", text != nullptr ? text : "");
}
void lte_cm_testing_set_iccid(const char *text) {
    zvrt::MutexGuard held(cm::lock());
    snprintf(g_info.iccid, sizeof g_info.iccid, "%s", text != nullptr ? text : "");
}
int lte_cm_testing_work_mode(void) {
    zvrt::MutexGuard held(cm::lock());
    return g_info.work_mode;
}

}  // extern "C"
