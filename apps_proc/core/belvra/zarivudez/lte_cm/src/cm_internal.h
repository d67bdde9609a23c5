// The connection manager's shared pieces: its configuration readers, its
// modem information and the lock that guards what several threads write.
#pragma once

#include <stdint.h>
#include <string.h>

#include "cm_request.h"
#include "zvrt_guard.h"

namespace cm {

// src cut to size - 1 characters and terminated.
inline void copy_text(char *dst, size_t size, const char *src) {
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

constexpr const char *kPdnConf = "/belvra_cfg/pdn_context.conf";
constexpr const char *kLteCmConf = "/belvra_cfg/lte_cm.conf";
constexpr const char *kDebugConf = "/belvra_cfg/debug.conf";

// PDP types as "pdpType" stores them.
enum cm_pdp_type : uint8_t { CM_PDP_IPV4 = 0, CM_PDP_IPV6 = 1, CM_PDP_IPV4V6 = 2 };

struct cm_pdn_context {
    uint8_t pdp_type;   // cm_pdp_type
    char attach_apn[100];
    char apn[100];
    uint8_t auth_type;
    char user[256];
    char password[256];
};

// The longest band token of "rfid" and the band list's room.
constexpr unsigned kBandTokenMax = 11;

// Scans an "rfid" text into the two band lists (cleared first). Tokens
// longer than 11 characters and bands past the 20th of a list are refused
// with a log line; the rest is kept.
void parse_rfid(const char *text, zvz7k_band_selection *out);

// The PDN context from "pdn_context.conf"; a text longer than its field is
// refused (logged, the field left empty), a PDP or authentication type
// outside 0..2 refused (printed once per value, 0 used). 0, or -1 when any
// was refused.
int read_pdn_context(cm_pdn_context *ctx);

// The eDRX values of "lte_cm.conf" (enable 0, cycle length 1, PTW 4 when
// missing).
struct EdrxConfig {
    int drx, enable, cycle_length, ptw;
};
EdrxConfig read_edrx_config();

// The modem information: decimal texts, each terminated within its width.
// The SIM state holds the module codes 0..10: a width of 2 would keep "1"
// (ready) of an undecided card's 10.
struct cm_modem_info {
    char imei[16], imsi[16], srv_type[2], mcc[4], mnc[4], sid[128], nid[128], snr[5], rssi[5], cell_id[50], wan[46],
        band[4], channel[10], tx_power[10], rx_power[10], roaming[2], iccid[22], sim_state[3], edrx_config[8],
        edrx_in_use[8];
    int32_t work_mode, sim_request_pending, sim_request_value;
    // 1 once at_setWorkMode was called: its caller (a customer module)
    // drives the connection, and a call the network drops stays off for it.
    int32_t work_mode_driven;
    char lac[4], tac[6], lte_neighbours[4], wcdma_neighbours[4], rsrp[5];
};

// One small lock over the modem information and the fields the worker, the
// data-call callback and the module calls share with the manager's thread.
zvrt_mutex *lock();
cm_modem_info &info();   // under lock()
zvz7k_cell_location &location();   // the last cell location read, under lock()

// Forgets the worker (its thread and objects went with a test's kernel).
void worker_forget();

// The shutdown state, for the module calls.
int shutdown_state();

}  // namespace cm
