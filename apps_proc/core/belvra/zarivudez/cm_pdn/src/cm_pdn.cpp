// The connection manager's data call over the data-call service.
#include "cm_pdn.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "blv_print.h"
#include "cm_log.h"
#include "memheap.h"
#include "zv_rtos.h"

namespace {

// Brings a data call up, waits for its outcome and takes it down again. Activation claims a free
// record, gets a handle for it, sets the parameters, starts the call and then polls g_pdn.flag,
// which cm_dss_test_cb sets when the service reports an event. Once connected, it reads the
// address; a failure after the handle was obtained releases the handle and frees the record. The
// flag is shared by all records, so it tells of the latest event and not of a particular call.
constexpr int kCallRecords = 20;
constexpr uint32_t kWaitTicks = 200;   // 2 s
constexpr int kWaits = 5;
enum : uint8_t { kFlagNone = 0, kFlagConnected = 1, kFlagNoNetwork = 2 };
enum : uint8_t { kStatusNoNetwork = 0, kStatusConnected = 2, kStatusStopping = 3 };
// Data-call parameter ids.
enum : uint8_t { kParamApn = 2, kParamUser = 3, kParamPassword = 4, kParamAuth = 5, kParamTech = 7, kParamFamily = 8 };

// A handle of 0 marks the record as free. The family text is kept because read_address later
// chooses by it how to treat the address.
struct CallRecord {
    zvapi_DSS_Hndl_t handle;
    char tech[8];
    char family[7];
    uint32_t reserved;
    char reserved_text[151];
    volatile uint8_t status;
};

struct PdnState {
    CallRecord calls[kCallRecords];
    volatile uint8_t flag;   // written by the data-call callback
    // Atomic because it can be replaced while the callback runs; the callback loads it once and
    // then tests and calls that same copy.
    std::atomic<zvz7k_pdn_event_hook> hook;
};
// Static storage starts as zeros, so at first the records are free, the flag is none and there is
// no hook.
PdnState g_pdn;

// Indexed by event number less one, so the order must follow events 1 to 6.
const char *const kEventNames[] = {"NET_IS_CONN", "NET_NO_NET", "NET_RECONFIGURED",
                                   "NET_NEWADDR", "NET_DELADDR", "NET_NIPD_DL_DATA"};

void clear_record(CallRecord &r) {
    r.handle = 0;
    memset(r.tech, 0, sizeof r.tech);
    memset(r.family, 0, sizeof r.family);
    r.status = 0;
}

void ipv4_text(const uint8_t *a, char out[ZVZ7K_ADDR_TEXT]) {
    snprintf(out, ZVZ7K_ADDR_TEXT, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

int set_text(zvapi_DSS_Hndl_t h, uint8_t id, const char *text) {
    // The length passed leaves out the terminating zero.
    zvapi_DSS_Call_Param_Value_t v{text, int32_t(strlen(text))};
    return zvapi_DSS_Set_Data_Call_Param(h, id, &v);
}

int set_number(zvapi_DSS_Hndl_t h, uint8_t id, int32_t n) {
    // A number travels in the length field, with a null text pointer.
    zvapi_DSS_Call_Param_Value_t v{nullptr, n};
    return zvapi_DSS_Set_Data_Call_Param(h, id, &v);
}

// The parameters of the context: 0, or the letter of the first that failed.
char set_params(CallRecord &r, const zvz7k_pdn_context &ctx) {
    if (set_number(r.handle, kParamTech, 0) != 0) return 'A';
    snprintf(r.tech, sizeof r.tech, "%s", "AUTO");
    CM_LOG("Setting tech to %s!!\n\r", r.tech);
    int32_t family = 0;
    switch (ctx.pdp_type) {
    case 0: family = 4; snprintf(r.family, sizeof r.family, "%s", "IPV4"); break;
    case 1: family = 6; snprintf(r.family, sizeof r.family, "%s", "IPV6"); break;
    case 2: family = 10; snprintf(r.family, sizeof r.family, "%s", "IPV4V6"); break;
    // For an unknown type the family stays 0 and r.family empty. The 0 is still sent, and even if
    // the call connects, read_address matches no family and reports failure.
    default: break;
    }
    CM_LOG("pdp_type:%d\n\r", int(ctx.pdp_type));
    CM_LOG("Setting family to %d!!\n\r", int(family));
    if (set_number(r.handle, kParamFamily, family) != 0) return 'B';
    // An empty name is not sent at all, which leaves that parameter unset; user and password are
    // treated likewise.
    if (ctx.apn[0] == '\0') {
        CM_LOG("empty apn name\n\r");
    } else {
        CM_LOG("Setting apn to %s!!\n\r", ctx.apn);
        if (set_text(r.handle, kParamApn, ctx.apn) != 0) return 'C';
    }
    CM_LOG("setting auth_type to :%d\n\r", int(ctx.auth_type));
    if (set_number(r.handle, kParamAuth, ctx.auth_type) != 0) return 'D';
    if (ctx.user[0] == '\0') {
        CM_LOG("empty auth name\n\r");
    } else {
        CM_LOG("setting user_name to :%s\n\r", ctx.user);
        if (set_text(r.handle, kParamUser, ctx.user) != 0) return 'E';
    }
    if (ctx.password[0] == '\0') {
        CM_LOG("empty auth pwd\n\r");
    } else {
        // Its length only: the password stays out of the log.
        CM_LOG("setting password of length :%u\n\r", unsigned(strlen(ctx.password)));
        if (set_text(r.handle, kParamPassword, ctx.password) != 0) return 'F';
    }
    return 0;
}

// The first record's address: 2 with the texts, 0 when it cannot be read.
int read_address(CallRecord &r, zvz7k_pdn_address *out) {
    uint32_t count = 0;
    if (zvapi_DSS_Get_IP_Addr_Count(r.handle, &count) != 0) {
        CM_LOG("Failed to get the IP address count\n\r");
        return 0;
    }
    CM_LOG("IP address count is %u\n\r", unsigned(count));
    if (count == 0) {
        CM_LOG("Invalid IP address count(%d)!!\n\r", int(count));
        return 0;
    }
    auto *info = static_cast<zvapi_DSS_Addr_Info_t *>(sys_malloc(sizeof(zvapi_DSS_Addr_Info_t) * count));
    if (info == nullptr) {
        CM_LOG("Allocating memory for IP address failed!!\n\r");
        return 0;
    }
    memset(info, 0, sizeof(zvapi_DSS_Addr_Info_t) * count);
    // From here on the branches only set rc, so that they all reach the sys_free below.
    int rc = 0;
    if (zvapi_DSS_Get_IP_Addr(r.handle, info, int(count)) != 0) {
        CM_LOG("Cannot obtain ip address\n\r");
    } else if (strcmp(r.family, "IPV6") == 0) {
        rc = 2;   // an IPv6-only call gives no IPv4 address report
    } else if (info[0].addr_valid && (strcmp(r.family, "IPV4") == 0 || strcmp(r.family, "IPV4V6") == 0)) {
        zvz7k_pdn_address a{};
        ipv4_text(info[0].addr, a.address);
        // The mask's bytes are printed in memory order, like those of the addresses: 255, 255,
        // 255, 0 gives 255.255.255.0.
        ipv4_text(reinterpret_cast<const uint8_t *>(&info[0].mask_or_prefix), a.mask);
        ipv4_text(info[0].gw, a.gateway);
        ipv4_text(info[0].dns1, a.dns1);
        ipv4_text(info[0].dns2, a.dns2);
        CM_LOG("V4 ip address is %s\n\rV4 subnet mask address %s\n\rV4 gateway address %s\n\rPrimary DNS V4 %s\n\r"
               "Secondary DNS V4 %s\n\r",
               a.address, a.mask, a.gateway, a.dns1, a.dns2);
        // The caller may pass null when only the result matters. The texts are built in a local
        // first, so out never holds half an address.
        if (out != nullptr) *out = a;
        rc = 2;
    } else {
        CM_LOG("Cannot obtain ip address\n\r");
    }
    sys_free(info);
    return rc;
}

void release(CallRecord &r) {
    if (r.handle != 0) {
        // The handle must be given back before clear_record zeroes it; the zero then makes the
        // record available again.
        zvapi_DSS_Rel_Data_Srvc_Hndl(r.handle);
        clear_record(r);
        CM_LOG("Call handle is released!!\n\r");
    } else {
        CM_LOG("Call handle is not released!!\n\r");
    }
}

}  // namespace

extern "C" {

void zvz7k_pdn_set_event_hook(zvz7k_pdn_event_hook hook) { g_pdn.hook.store(hook); }

void cm_dss_test_cb(zvapi_DSS_Hndl_t, void *user_data, int event, dss_evt_payload *payload) {
    // This test also keeps the index into kEventNames within its six entries.
    if (event < 1 || event > 6) {
        // Whatever came with an event nobody knows is not kept.
        if (payload != nullptr && payload->buffer != nullptr) dss_netctrl_free(payload->buffer, __LINE__);
        return;
    }
    CM_LOG("dss_test_cb %s evt!!\n\r", kEventNames[event - 1]);
    auto *r = static_cast<CallRecord *>(user_data);
    if (event == 1) {
        CM_LOG("IS CONN\n\r");
        g_pdn.flag = kFlagConnected;
        if (r != nullptr) r->status = kStatusConnected;
    } else if (event == 2) {
        CM_LOG("NO NET\n\r");
        // The hook runs before the flag changes, so zvz7k_pdn_call_flag called from it still gives
        // the earlier value.
        if (const zvz7k_pdn_event_hook hook = g_pdn.hook.load()) hook(event, nullptr);
        g_pdn.flag = kFlagNoNetwork;
        if (r != nullptr) r->status = kStatusNoNetwork;
    } else if (event == 6 && payload != nullptr && payload->buffer != nullptr) {
        if (const zvz7k_pdn_event_hook hook = g_pdn.hook.load())
            hook(event, payload->buffer);
        else
            dss_netctrl_free(payload->buffer, __LINE__);
    }
}

int zvz7k_request_activate_pdn_connection(const zvz7k_pdn_context *ctx, zvz7k_pdn_address *out) {
    if (ctx == nullptr) return 0;
    // Cleared before the call starts; a connected flag left from an earlier call would end the
    // wait at once.
    g_pdn.flag = kFlagNone;
    CallRecord *r = nullptr;
    for (CallRecord &c : g_pdn.calls)
        if (c.handle == 0) {
            r = &c;
            break;
        }
    if (r == nullptr) {
        CM_LOG("Max call handle already allocated.\n\r");
        return 0;
    }
    zvapi_DSS_Hndl_t h = 0;
    // The record goes along as user data and comes back in the callback. A handle of 0 is refused
    // even on success, since it would make the record look free.
    if (zvapi_DSS_Get_Data_Srvc_Hndl(cm_dss_test_cb, r, &h) != 0 || h == 0) {
        CM_LOG("Call handle is not created \n\r");
        return 0;
    }
    clear_record(*r);
    r->handle = h;
    CM_LOG("Call handle is created at index !!\n\r");
    if (const char failed = set_params(*r, *ctx); failed != 0) {
        CM_LOG("Failed to set call parameters_%c\n\r", failed);
        release(*r);
        return 0;
    }
    if (zvapi_DSS_Start_Data_Call(h) != 0) {
        CM_LOG("Call not Created !!\n\r");
        release(*r);
        return 0;
    }
    CM_LOG("Call Created !!\n\r");
    // A call that neither connects nor reports "no network" in the wait
    // fails, so that the connection manager's retries apply.
    for (int i = 0; g_pdn.flag == kFlagNone && i < kWaits; ++i) {
        tx_thread_sleep(kWaitTicks);
        CM_LOG("count:%d\n\r", i);
    }
    if (g_pdn.flag != kFlagConnected) {
        if (g_pdn.flag == kFlagNoNetwork)
            CM_LOG("no network\n\r");
        else
            CM_LOG("timeout\n\r");
        // The call is stopped while its handle is still held, and the handle is released whatever
        // the stop returns.
        zvapi_DSS_Stop_Data_Call(h);
        release(*r);
        return 0;
    }
    CM_LOG("connected\n\r");
    // A connected call whose address cannot be read is of no use to the caller, so it is taken
    // down like a failed one.
    if (read_address(*r, out) != 2) {
        zvapi_DSS_Stop_Data_Call(h);
        release(*r);
        return 0;
    }
    return 2;
}

uint8_t zvz7k_pdn_call_flag(void) { return g_pdn.flag; }

int zvz7k_request_deactivate_pdn_connection(void) {
    CallRecord &r = g_pdn.calls[0];
    if (r.handle == 0) {
        CM_LOG("Call handle is not released!!\n\r");
        CM_LOG("deactivate pdn fail\n\r");
        return 0;
    }
    r.status = kStatusStopping;
    // If the stop fails, the record keeps its handle, so the caller can try to deactivate again.
    if (zvapi_DSS_Stop_Data_Call(r.handle) != 0) {
        CM_LOG("Call not Stopped !!\n\r");
        CM_LOG("deactivate pdn fail\n\r");
        return 0;
    }
    CM_LOG("Call Stopped !!\n\r");
    release(r);
    return 2;
}

}  // extern "C"
