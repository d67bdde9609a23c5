// VBUS detection for the USB stack over the PMIC's GPIO 1: the charger
// chip's set-up and its view of the cable, and the level's report to the
// modem's PMIC-application USB service.
#include <stdlib.h>

#include "dsr.h"
#include "msg.h"
#include "pmapp_battery.h"
#include "pmapp_internal.h"
#include "pmapp_vbus.h"
#include "zvmi_client.h"
#include "zvmi_idl.h"
#include "zvmi_service_ids.h"
#include "zvrt_guard.h"

// Reports USB cable power to one registered callback and, on one PMIC model, to a service on the
// modem. Registration sets the charger chip up and hands tell() to the PMIC's VBUS code; tell()
// passes each level to the callback and to the client, if one is open. On that model a notifier
// tracks the service: notified() records whether it is there and queues follow(), which opens or
// releases the client. All of this shares v; the callbacks take IntLock for its present, client
// and counters and drop it before calling out.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr uint32_t kModelWithService = 36;
// In Ohm, 7,500 give or take 15 % with both ends included: 7,500 * 0.85 = 6,375 and 7,500 * 1.15 =
// 8,625.
constexpr uint32_t kBatteryIdLow = 6375, kBatteryIdHigh = 8625;
constexpr int kServiceWatchFailed = 120;

// ---- the modem's service as this side encodes it ----

struct VbusReq {
    uint8_t vbus_valid;
    uint8_t vbus;
};
// kVbusReq places the level at byte 1 of the struct, so padding or reordered fields would make the
// encoder pick the wrong byte.
static_assert(sizeof(VbusReq) == 2);

const uint8_t kVbusReq[] = {0xC1, ZVMI_PMAPP_USB_TLV_VBUS, 0x00, 0x01};   // optional u8 at 1
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(VbusReq), kVbusReq},
    {sizeof(zvmi_response_type), kResult},
};
// kRefs holds the address of kTable and kTable points back at kRefs, so one has to be declared
// before it is defined.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 2, 1, nullptr, kMessages, kRefs, nullptr};
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_PMAPP_USB_VBUS_REQ, 0, 4}};
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_PMAPP_USB_VBUS_REQ, 1, 7}};
const zvmi_idl_service_object kService = {
    6, ZVMI_PMAPP_USB_IDL_MAJOR, ZVMI_PMAPP_USB_SERVICE_ID, 8204, {1, 1, 0}, {kRequests, kResponses, nullptr},
    &kTable, ZVMI_PMAPP_USB_IDL_MINOR, nullptr};

struct Vbus {
    bool registered;
    bool charger;           // the charger chip answered at registration
    pmapp_vbus_cb cb;
    // The modem's service: a notifier, the routine that follows it, the client.
    bool watching;
    zvmi_client_type notifier;
    zvmi_client_os_params notifier_os;
    dsr_obj *follow;
    bool present;           // the service is there (as the notifier last said)
    // 0 while not connected; tell() and follow() both test for that.
    zvmi_client_type client;
    uint32_t sent, failed;
};
Vbus v;

// ---- the charger chip ----

pm_err_flag_type charger_bits(uint8_t reg, uint8_t mask, uint8_t value) {
    uint8_t old = 0;
    if (pm_err_flag_type e = pmapp::charger_read(reg, &old); e != PM_ERR_FLAG_SUCCESS) return e;
    // Bits outside the mask keep their old value: 0xFF with mask 0x30 and value 0x20 gives 0xCF |
    // 0x20 = 0xEF. The caller must hold charger_lock() across the read and the write, or a change
    // made in between would be overwritten.
    return pmapp::charger_write(reg, uint8_t((old & ~mask) | (value & mask)));
}

// Whether the chip answers, and its set-up for the cable when it does.
bool charger_set_up() {
    zvrt::MutexGuard held(pmapp::charger_lock());
    uint8_t id = 0;
    if (pmapp::charger_read(0x00, &id) != PM_ERR_FLAG_SUCCESS) return false;
    uint32_t ohms = 0;
    // An unreadable or out-of-range resistor is no error here; it only leaves bit 1 of 0x30 as it
    // was.
    const bool id_in_range = pm_utils_get_battery_id(&ohms) == PM_ERR_FLAG_SUCCESS && ohms >= kBatteryIdLow &&
                             ohms <= kBatteryIdHigh;
    // Each later step runs only while e is still success, so a failure leaves the remaining
    // registers untouched.
    pm_err_flag_type e = charger_bits(0x30, 0x80, 0x80);
    if (e == PM_ERR_FLAG_SUCCESS && id_in_range) e = charger_bits(0x30, 0x02, 0x02);
    if (e == PM_ERR_FLAG_SUCCESS) e = pmapp::charger_write(0x09, 0x01);
    if (e == PM_ERR_FLAG_SUCCESS) e = charger_bits(0x04, 0x03, 0x02);
    if (e == PM_ERR_FLAG_SUCCESS) e = charger_bits(0x06, 0x30, 0x20);
    if (e != PM_ERR_FLAG_SUCCESS) MSG_LOG(MSG_LVL_ERROR, "VBUS: charger set-up failed, %u", e);
    // True even when a step failed: the chip answered, so charger_level() is still used.
    return true;
}

// The charger's status registers 0x38..0x3C; VBUS is 0x3C bit 2. A failed
// read tells nothing.
int charger_level() {
    zvrt::MutexGuard held(pmapp::charger_lock());
    uint8_t regs[5] = {};
    for (uint8_t i = 0; i < 5; ++i)
        if (pmapp::charger_read(uint8_t(0x38 + i), &regs[i]) != PM_ERR_FLAG_SUCCESS) return -1;
    // Only the last register decides (0x38 + 4 = 0x3C), though a failed read of any of the five
    // has already given -1.
    return (regs[4] & 0x04) != 0 ? 1 : 0;
}

// ---- the modem's service ----

void sent(zvmi_client_type, uint32_t, void *resp, uint32_t, void *, zvmi_client_error result) {
    auto *r = static_cast<zvmi_response_type *>(resp);
    // The response is looked at only when the call itself succeeded; a nonzero result inside it
    // counts as failed too.
    const bool ok = result == ZVMI_NO_ERR && r->result == 0;
    {
        zvrt::IntLock lock;
        ++(ok ? v.sent : v.failed);
    }
    if (ok) MSG_LOG(MSG_LVL_LOW, "Info: %s: sent vbus %d", "pmapp_vbus", int(r->result));
    else MSG_LOG(MSG_LVL_LOW, "Info: %s: async cb err %d", "pmapp_vbus", int(result));
    free(resp);
}

void send_state(zvmi_client_type client, uint32_t level) {
    const VbusReq req{1, uint8_t(level)};
    // On the heap because the response is filled in after this function has returned; sent() frees
    // it.
    auto *resp = static_cast<zvmi_response_type *>(calloc(1, sizeof(zvmi_response_type)));
    if (resp == nullptr) return;
    const zvmi_client_error e = zvmi_client_send_msg_async(client, ZVMI_PMAPP_USB_VBUS_REQ, &req, sizeof req, resp,
                                                           sizeof *resp, sent, nullptr, nullptr);
    if (e != ZVMI_NO_ERR) {
        // A refused send leaves the buffer with this function.
        free(resp);
        {
            zvrt::IntLock lock;
            ++v.failed;
        }
        MSG_LOG(MSG_LVL_ERROR, "Info: %s: zvmi async call err %d", "pmapp_vbus", int(e));
    }
}

// The USB stack's callback, then the modem's service when connected.
void tell(uint32_t level) {
    pmapp_vbus_cb cb;
    zvmi_client_type client;
    {
        // Copied under the lock so that the callback and the send run outside it.
        zvrt::IntLock lock;
        cb = v.cb;
        client = v.client;
    }
    if (cb != nullptr) cb(level);
    if (client != 0) send_state(client, level);
}

// Follows the notifier: opens the client when the service has come (and
// sends the present level), releases it when the service has gone.
void follow(dsr_obj *, void *, void *) {
    bool present;
    zvmi_client_type client;
    {
        zvrt::IntLock lock;
        present = v.present;
        client = v.client;
    }
    // Acts only when the client does not match the service's presence, so a repeated notification
    // changes nothing. A failed open leaves v.client at 0, and a later run can try again.
    if (present && client == 0) {
        zvmi_service_info info{};
        zvmi_client_error e = zvmi_client_get_service_instance(&kService, ZVMI_PMAPP_USB_INSTANCE, &info);
        if (e != ZVMI_NO_ERR) {
            MSG_LOG(MSG_LVL_ERROR, "Info: %s: zvmi service get instance err %d", "pmapp_vbus", int(e));
            return;
        }
        e = zvmi_client_init(&info, &kService, nullptr, nullptr, nullptr, &client);
        if (e != ZVMI_NO_ERR) {
            MSG_LOG(MSG_LVL_ERROR, "Info: %s: zvmi client init err %d", "pmapp_vbus", int(e));
            return;
        }
        {
            // Published before the present level is sent: an edge arriving in between then goes
            // out through tell() instead of being missed.
            zvrt::IntLock lock;
            v.client = client;
        }
        send_state(client, pm_vbus_state());
    } else if (!present && client != 0) {
        {
            // Cleared before the release, so that tell() stops picking up a handle that is about
            // to go.
            zvrt::IntLock lock;
            v.client = 0;
        }
        const zvmi_client_error e = zvmi_client_release(client);
        if (e != ZVMI_NO_ERR) MSG_LOG(MSG_LVL_ERROR, "Info: %s: zvmi release err %d", "pmapp_vbus", int(e));
    }
}

void notified(zvmi_client_type, const zvmi_idl_service_object *, uint32_t event, void *) {
    {
        zvrt::IntLock lock;
        // Any other event counts as gone. follow() reads this flag when it runs, so it acts on the
        // latest event, not on the one that queued it.
        v.present = event == ZVMI_SERVICE_ARRIVED;
    }
    dsr_enqueue(v.follow, nullptr);
}

int watch_service() {
    // Created before the notifier, because notified() enqueues it.
    if (dsr_create(&v.follow, follow, nullptr, 2, DSR_KIND_WORKLOOP) != 1) return int(PM_ERR_FLAG_DSR_CREATE);
    v.notifier_os = zvmi_client_os_params{};
    v.notifier_os.reply_mask = 1;
    const zvmi_client_error e = zvmi_client_notifier_init(&kService, &v.notifier_os, &v.notifier);
    if (e != ZVMI_NO_ERR) {
        MSG_LOG(MSG_LVL_ERROR, "Info: %s: zvmi clt notifier err %d", "pmapp_vbus", int(e));
        // Undone here because watching is still false, and unregistering would skip it.
        dsr_destroy(v.follow);
        v.follow = nullptr;
        v.notifier = 0;
        return kServiceWatchFailed;
    }
    v.watching = true;
    zvmi_client_register_notify_cb(v.notifier, notified, nullptr);
    return 0;
}

}  // namespace

extern "C" {

// Also known as pmic_vbus_register.
int pmapp_usb_vbus_register(pmapp_vbus_cb cb) {
    if (v.registered) return 0;
    if (cb == nullptr) return int(PM_ERR_FLAG_NULL_POINTER);
    if (pm_get_pmic_model(0) == 0 || pm_get_pmic_model(0) == 0x7FFFFFFFu)
        return int(PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    v.charger = charger_set_up();
    // Set before tell() is handed over, so that the first level reported already finds the
    // callback.
    v.cb = cb;
    // Without the charger chip no level function is passed, and the PMIC's own pin tells the
    // level.
    const int r = pm_vbus_register(tell, v.charger ? charger_level : nullptr);
    if (r != 0) {
        v = Vbus{};
        return r;
    }
    v.registered = true;
    // Detection is already registered at this point: a nonzero answer from watch_service() leaves
    // it running, and a second call returns 0.
    if (pm_get_pmic_model(0) == kModelWithService) return watch_service();
    return 0;
}

void pmapp_usb_vbus_unregister(void) {
    if (!v.registered) return;
    pm_vbus_unregister();
    if (v.watching) {
        // The notifier goes before the DSR that its callback enqueues.
        zvmi_client_release(v.notifier);
        dsr_destroy(v.follow);
        if (v.client != 0) zvmi_client_release(v.client);
    }
    v = Vbus{};
}

void pmapp_usb_service_counts(uint32_t *connected, uint32_t *sent_ok, uint32_t *failed) {
    // One lock over all three, so that the values belong to the same moment.
    zvrt::IntLock lock;
    if (connected != nullptr) *connected = v.client != 0 ? 1 : 0;
    if (sent_ok != nullptr) *sent_ok = v.sent;
    if (failed != nullptr) *failed = v.failed;
}

}  // extern "C"
