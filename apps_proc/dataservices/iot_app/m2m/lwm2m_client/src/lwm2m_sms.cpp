// The client's SMS wake-up: its client of the modem's short-message
// service, the SMS buffer the indication fills, the hourly limits of SMS
// commands and the commands a server sends (factory reset, reboot,
// registration update trigger) on the "LWM2M" thread.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "byteorder.h"
#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_psm.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_sms.h"
#include "lwm2m_uri.h"
#include "wms_v01.h"
#include "zvmi_client.h"
#include "zvmi_idl.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kTimeoutMs = 10000;
// Added to lwm2m_gettime() to get the end of a rate window, one hour later.
constexpr uint32_t kWindow = 3600;
// Each operation has its own slot at operation * 12 in the rate file, so operation 2 would start
// at byte 24. Changing this size would shift the slots of files already stored.
constexpr size_t kRecord = 12;
constexpr int kMaxMatches = 10;

// Filled by the indication callback, copied out by the "LWM2M" thread
// under the same lock; a later message replaces an unhandled one.
struct SmsBuffer {
    // A stored message is known only by its type and index; both at zero, with route_message
    // false, means that nothing is waiting.
    uint8_t storage_type = 0;
    uint32_t storage_index = 0;
    // Zero is the value that asks for an acknowledgement; handle sends none for other values.
    uint8_t ack_indicator = 0;
    uint32_t transaction_id = 0;
    uint8_t format = 0;
    uint16_t data_len = 0;
    uint8_t data[255] = {};
    // True when the message itself is in data, false when it has to be read from the modem by
    // storage type and index.
    bool route_message = false;
};

zvrt::LazyMutex g_buffer_mu{};
SmsBuffer g_buffer;
// Working on a copy lets parsing and the modem requests run without the lock, while a new
// indication may already be refilling g_buffer. The acknowledgement takes its transaction id from
// here.
SmsBuffer g_taken;   // the "LWM2M" thread's copy
zvmi_client_type g_client = 0;
// Holds the parsed URI and payload of the message being handled. Its contents are released before
// each parse and again at the end of lwm2m_sms_handle, so pointers into it must not be kept
// longer.
lwm2m_sms_request_t g_request{};

// Bytes 0-1 hold the remaining count, 4-7 the window end, both little-endian, and byte 8 marks the
// slot as used. A count of 4 with end 0x12345678 gives 04 00 00 00 78 56 34 12 01 00 00 00.
void put_record(uint8_t *r, uint16_t remaining, uint32_t end) {
    std::memset(r, 0, kRecord);
    r[0] = uint8_t(remaining);
    r[1] = uint8_t(remaining >> 8);
    for (int i = 0; i < 4; ++i) r[4 + i] = uint8_t(end >> (8 * i));
    r[8] = 1;
}

bool write_record(int fd, int operation, uint16_t remaining, uint32_t end) {
    uint8_t r[kRecord];
    put_record(r, remaining, end);
    if (efs_lseek(fd, int32_t(operation * kRecord), EFS_SEEK_SET) < 0 || efs_write(fd, r, kRecord) != int32_t(kRecord)) {
        LWM2M_LOG_ERROR("Failed to store SMS info");
        return false;
    }
    return true;
}

// Decodes an event report and hands it to lwm2m_sms_take_report, which copies what it needs, so
// the report can be freed on return. Other indications are ignored, and the decoded structure is
// kept on the heap rather than the callback's stack.
void ind_cb(zvmi_client_type, uint32_t msg_id, const void *buffer, uint32_t length, void *) {
    if (msg_id != ZVMI_WMS_EVENT_REPORT_IND) return;
    auto report = std::make_unique<wms_event_report_ind_msg_v01>();
    const int e = zvmi_idl_message_decode(WMS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, uint16_t(msg_id), buffer,
                                          length, report.get(), sizeof *report);
    if (e != ZVMI_NO_ERR) {
        LWM2M_LOG_ERROR("IOT_COMMON: zvmi_client_message_decode failed err :%d ", e);
        return;
    }
    lwm2m_sms_take_report(report.get());
}

// The server instance of the Server object with this id, or null.
server_instance_t *server_instance(lwm2m_object_t *server, uint16_t id) {
    return reinterpret_cast<server_instance_t *>(LWM2M_LIST_FIND(server->instanceList, id));
}

// The short server ids of the non-bootstrap accounts with the sender's number.
int matching_servers(uint16_t (&ids)[kMaxMatches]) {
    lwm2m_object_t *security = lwm2m_client_object(LWM2M_SECURITY_OBJECT_ID);
    if (security == nullptr) return 0;
    const char *number = lwm2m_sms_number();
    int count = 0;
    // Collects at most kMaxMatches ids, the size of the caller's array; further matching accounts
    // are not considered.
    for (auto *i = reinterpret_cast<security_instance_t *>(security->instanceList); i != nullptr && count < kMaxMatches;
         i = i->next) {
        if (i->isBootstrap || i->smsNumber == nullptr) continue;
        // smsNumber is compared by its stored length, without relying on a terminator. The match
        // is exact, so a leading plus sign on only one side makes the numbers differ.
        if (std::strlen(number) == i->smsNumberLen && std::memcmp(i->smsNumber, number, i->smsNumberLen) == 0)
            ids[count++] = i->shortID;
    }
    return count;
}

// Several accounts may share the sender's number, so one permitted id among them is enough.
// Without an access control instance for the URI, or with at most one server in the list, no
// rights are consulted and the answer is true.
bool authorized(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const uint16_t *ids, int count) {
    lwm2m_acl_instance_t *acl = get_acc_cl_objectinst(ctx, uri);
    if (acl == nullptr || LWM2M_LIST_COUNT(ctx->server_list) <= 1) {
        LWM2M_LOG_INFO("Access Control Object instance for this object instance is not found, or single DM server, "
                       "hence allowing operation with full permission");
        return true;
    }
    const uint16_t before = ctx->active_server_id;
    bool ok = false;
    for (int k = 0; k < count && !ok; ++k) {
        LWM2M_LOG_INFO("Checking ShortId %d", int(ids[k]));
        // The entry lookup takes no server id, so each candidate is made the active server in the
        // context for the call. The previous id has to be put back afterwards, whatever the
        // outcome.
        ctx->active_server_id = ids[k];
        const lwm2m_acl_entry_t *e = get_acc_cl_resourceinst(ctx, acl);
        // An entry for the candidate decides by bit 0x4 alone; ownership counts only when there is
        // no entry. Rights of 5 pass, while rights of 3 are refused even if the candidate owns the
        // instance.
        ok = e != nullptr ? (e->rights & 0x4) != 0 : acl->owner == ids[k];
    }
    ctx->active_server_id = before;
    if (!ok) LWM2M_LOG_ERROR("Server is not authorized for the operation");
    return ok;
}

// The registration update trigger of server instance x: true when it was
// executed, false when discarded; a failed lookup also answers false but
// sets *lookup_failed.
bool trigger(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, bool *lookup_failed) {
    lwm2m_object_t *server = lwm2m_client_object(LWM2M_SERVER_OBJECT_ID);
    if (server == nullptr) {
        LWM2M_LOG_ERROR(" Server object list is not valid");
        *lookup_failed = true;
        return false;
    }
    server_instance_t *inst = server_instance(server, uri->instanceId);
    if (inst == nullptr) {
        LWM2M_LOG_ERROR(" Server instance associated with the URI instance ID [0x%x] not found", int(uri->instanceId));
        *lookup_failed = true;
        return false;
    }
    // The URI names a Server object instance, not a server: the instance id leads to
    // shortServerId, and that id finds the entry in the context's list.
    lwm2m_server_t *s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, inst->shortServerId));
    if (s == nullptr) {
        LWM2M_LOG_ERROR(" Server object associated with the URI instance ID [0x%x] not found", int(uri->instanceId));
        *lookup_failed = true;
        return false;
    }
    // The 1.05 threshold separates version 1.0 from 1.1 without comparing floats for equality.
    // Below it the instance's trigger setting is not looked at.
    if (!(s->version < 1.05f || inst->trigger)) {
        LWM2M_LOG_ERROR("LWM2M_ERROR: Discarding the SMS message command - trigger set to false for SSID[%d]",
                        int(s->shortID));
        *lookup_failed = true;   // goes on like a failed lookup
        return false;
    }
    // Checked last, so messages rejected by the lookups or the trigger setting don't use up the
    // hourly allowance.
    if (!check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_REG_UPDATE)) {
        LWM2M_LOG_ERROR("Reg update limit exceeded, not execting the operation");
        return false;
    }
    // The flag is set whether or not the object has an execute handler, and true is returned in
    // both cases. The handler gets the payload straight from g_request, which is released only
    // after handle returns.
    s->updateFlags |= LWM2M_SERVER_PENDING_UPDATE;
    if (server->execute_op != nullptr)
        server->execute_op(uri->instanceId, 8, g_request.payload, int(g_request.payload_len), server);
    return true;
}

// The SMS bit's work: true when process_signal goes on with its other bits.
bool handle(lwm2m_context_t *ctx) {
    // Only a wake-up is acknowledged: other transferred messages belong to
    // the device application's own short-message client.
    if (zvmi_wms_read_msg_req() == -1) return false;
    // Sent before the sender and its rights are checked, so a parsed wake-up is acknowledged even
    // if its command is then refused. A failed acknowledgement doesn't stop the handling.
    if (g_taken.route_message && g_taken.ack_indicator == 0) iotapp_zvmi_wms_send_ack();
    if (g_request.uri == nullptr) {
        LWM2M_LOG_ERROR("Invalid SMS payload...!!! ");
        return false;
    }
    const lwm2m_uri_t &uri = *g_request.uri;
    // Parts missing from the URI read as 0. A URI of /1 becomes object 1, instance 0, resource 0
    // and so matches none of the commands below, while /3/0/4 selects the reboot.
    const uint16_t object = (uri.flag & LWM2M_URI_HAS_OBJECT) ? uri.objectId : 0;
    const uint16_t instance = (uri.flag & LWM2M_URI_HAS_INSTANCE) ? uri.instanceId : 0;
    const uint16_t resource = (uri.flag & LWM2M_URI_HAS_RESOURCE) ? uri.resourceId : 0;
    LWM2M_LOG_INFO(" Object id %x ", int(object));
    LWM2M_LOG_INFO(" Object instance id %x ", int(instance));
    LWM2M_LOG_INFO(" Resource id %x ", int(resource));
    LWM2M_LOG_INFO(" SMS Number %s ", lwm2m_sms_number());
    uint16_t ids[kMaxMatches];
    const int count = matching_servers(ids);
    if (count == 0) {
        LWM2M_LOG_ERROR("No server with matching SMS number");
        return false;
    }
    LWM2M_LOG_INFO("Server count with matching SMS number %d", count);
    // The rights check needs the context, so a null one ends the handling here.
    if (ctx == nullptr || !authorized(ctx, &uri, ids, count)) return false;
    auto &g = lwm2m_client::globals();
    if (object == LWM2M_DEVICE_OBJECT_ID && instance == 0 && resource == 5) {
        // A result of 0 means the hourly allowance is used up or configured as 0; the request flag
        // is then left untouched.
        if (check_if_sms_rate_exceeded_and_update(LWM2M_SMS_OP_FACTORY_RESET)) {
            LWM2M_LOG_INFO("Factory Reset through SMS");
            g.factory_reset_requested = 1;
            reset_global_flags(0);
        } else {
            LWM2M_LOG_ERROR("Factory Reset limit exceeded, not executing the operation");
        }
        return false;
    }
    if (object == LWM2M_DEVICE_OBJECT_ID && instance == 0 && resource == 4) {
        LWM2M_LOG_INFO("Reboot through SMS");
        // Only the request is recorded here; the reboot itself is not carried out in this
        // function. Returning false keeps process_signal from its other bits, as for the factory
        // reset.
        g.reboot_requested = 1;
        return false;
    }
    if (object == LWM2M_SERVER_OBJECT_ID && resource == 8) {
        bool lookup_failed = false;
        // A rate-limited trigger stops here with false. A failed lookup or a disabled trigger
        // returns true at once, so process_signal goes on, but without the activity time and
        // sleeping flag being updated below.
        if (!trigger(ctx, &uri, &lookup_failed)) return lookup_failed;
    }
    // Reached after an executed trigger, and also for any other permitted URI, which thus acts as
    // a plain wake-up.
    g.last_activity = lwm2m_gettime();
    lwm2m_client_app()->sleeping = 0;
    return true;
}

}  // namespace

extern "C" {

// Stores the newest report in g_buffer and wakes the client thread, which collects it through
// zvmi_wms_read_msg_req. A report with neither kind of message, or with too much data, returns
// without a signal.
void lwm2m_sms_take_report(const wms_event_report_ind_msg_v01 *report) {
    if (report == nullptr) return;
    {
        zvrt::MutexGuard lock(g_buffer_mu.get());
        g_buffer.storage_type = 0;
        g_buffer.storage_index = 0;
        if (report->mt_message_valid) {
            g_buffer.storage_type = report->mt_message.storage_type;
            g_buffer.storage_index = report->mt_message.storage_index;
            // A stored message replaces a transferred one still waiting; the leftover data bytes
            // are not used once this flag is false.
            g_buffer.route_message = false;
        } else if (report->transfer_route_mt_message_valid) {
            const auto &t = report->transfer_route_mt_message;
            // Must come before the copy into the fixed 255-byte array; it also makes the later
            // cast of the length to 16 bits lossless.
            if (t.data_len > sizeof g_buffer.data) {
                LWM2M_LOG_ERROR(" trans_msg_ind.data_len cannot be > 255 : Current value is %d", int(t.data_len));
                return;
            }
            g_buffer.ack_indicator = t.ack_indicator;
            g_buffer.transaction_id = t.transaction_id;
            g_buffer.format = t.format;
            g_buffer.data_len = uint16_t(t.data_len);
            std::memcpy(g_buffer.data, t.data, t.data_len);
            g_buffer.route_message = true;
        } else {
            return;
        }
    }
    // Signalled after the lock is released, so the woken thread doesn't run straight into a held
    // mutex.
    lwm2m_client_signal(LWM2M_CLIENT_SIG_SMS);
}

// Tests the same fields that zvmi_wms_read_msg_req clears, so a message stops being reported as
// waiting once it has been taken.
int lwm2m_sms_waiting(void) {
    zvrt::MutexGuard lock(g_buffer_mu.get());
    return g_buffer.route_message || g_buffer.storage_index != 0 || g_buffer.storage_type != 0 ? 1 : 0;
}

// Can be called repeatedly: a non-zero g_client means the client exists and is kept. The functions
// that create it on demand depend on this.
int iotapp_zvmi_wms_init(void) {
    if (g_client != 0) return 0;
    const zvmi_idl_service_object *svc = WMS_V01_SERVICE_OBJECT();
    if (svc == nullptr) {
        LWM2M_LOG_ERROR("%s(): WMS service object not available", __func__);
        return -1;
    }
    zvmi_client_os_params os{};
    zvmi_client_error e = zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, ind_cb, nullptr, &os, kTimeoutMs, &g_client);
    if (e != ZVMI_NO_ERR) {
        LWM2M_LOG_ERROR("\n %s() :  failed, err %d\n", __func__, int(e));
        // Zero is the only sign of "no client", so it is restored here in case the failed call
        // changed the handle.
        g_client = 0;
        return -1;
    }
    return 0;
}

void iotapp_zvmi_wms_release(void) {
    if (g_client == 0) return;
    zvmi_client_release(g_client);
    // Clearing the handle makes a second release do nothing and lets a later init create a new
    // client.
    g_client = 0;
    LWM2M_LOG_INFO("IOT_COMMON: WMS release success ");
}

// Asks the modem to report incoming messages, creating the client first if needed; ind_cb then
// receives the reports.
int iotapp_zvmi_wms_set_event_report(void) {
    if (g_client == 0 && iotapp_zvmi_wms_init() != 0) return -1;
    wms_set_event_report_req_msg_v01 req{};
    req.report_mt_message_valid = 1;
    req.report_mt_message = 1;
    wms_result_resp_msg_v01 resp{};
    const int e = zvmi_client_send_msg_sync(g_client, ZVMI_WMS_SET_EVENT_REPORT_REQ, &req, sizeof req, &resp,
                                            sizeof resp, kTimeoutMs);
    // Two results count: e tells whether the exchange worked, and resp.result whether the service
    // accepted the request.
    if (e != ZVMI_NO_ERR || resp.resp.result != 0) return -1;
    LWM2M_LOG_INFO(" WMS set mt_message report event success ....!!! ");
    return 0;
}

int lwm2m_sms_event_report_enable(void) { return iotapp_zvmi_wms_set_event_report(); }

// Acknowledges the message in g_taken, so zvmi_wms_read_msg_req must have run first. Unlike the
// other requests it doesn't create a missing client, but fails.
int iotapp_zvmi_wms_send_ack(void) {
    if (g_client == 0) {
        LWM2M_LOG_ERROR("WMS Handle is not valid.");
        return -1;
    }
    wms_send_ack_req_msg_v01 req{};
    req.ack_information.transaction_id = g_taken.transaction_id;
    // Any non-zero format is reported as protocol 1, zero as protocol 0.
    req.ack_information.message_protocol = g_taken.format != 0 ? 1 : 0;
    req.ack_information.success = 1;
    wms_result_resp_msg_v01 resp{};
    const int e = zvmi_client_send_msg_sync(g_client, ZVMI_WMS_SEND_ACK_REQ, &req, sizeof req, &resp, sizeof resp,
                                            kTimeoutMs);
    if (e != ZVMI_NO_ERR || resp.resp.result != 0) return -1;
    LWM2M_LOG_INFO("LWM2M_LOG: WMS mt_message ack sent.");
    return 0;
}

// Returns a copy from malloc that the caller must free, or null on any failure.
char *iotapp_zvmi_wms_get_smsc_address(void) {
    if (g_client == 0 && iotapp_zvmi_wms_init() != 0) return nullptr;
    wms_empty_msg_v01 req{};
    wms_get_smsc_address_resp_msg_v01 resp{};
    int e = zvmi_client_send_msg_sync(g_client, ZVMI_WMS_GET_SMSC_ADDRESS_REQ, &req, sizeof req, &resp, sizeof resp,
                                      kTimeoutMs);
    // Folds the service's own error into e, so that the log line below shows whichever of the two
    // failed.
    if (e == ZVMI_NO_ERR) e = resp.resp.result != 0 ? resp.resp.error : 0;
    if (e != ZVMI_NO_ERR || !resp.smsc_address_valid) {
        LWM2M_LOG_ERROR("ZVMI error while fetching SMSC address. error = %d", e);
        return nullptr;
    }
    // The length is bounded because the field may be filled to the end without a terminator. An
    // address of 12 characters gets 13 bytes, the last one for the terminator added here.
    const size_t n = strnlen(resp.smsc_address, WMS_SMSC_ADDRESS_MAX_V01);
    char *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, resp.smsc_address, n);
    out[n] = '\0';
    return out;
}

int iotapp_zvmi_wms_set_smsc_address(const char *address) {
    if (address == nullptr || address[0] == '\0') {
        LWM2M_LOG_ERROR("No data available to request for setting the smsc address.");
        return -1;
    }
    wms_set_smsc_address_req_msg_v01 req{};
    // Requires room for the terminator: an address as long as the field is already refused.
    // Checking before the client is created means a bad argument causes no modem traffic.
    if (strnlen(address, sizeof req.smsc_address) >= sizeof req.smsc_address) {
        LWM2M_LOG_ERROR("Too large SMSC address.");
        return -1;
    }
    if (g_client == 0 && iotapp_zvmi_wms_init() != 0) return -1;
    // The request was zero-initialised and the address is shorter than the field, so the copy
    // stays terminated without its own '\0'.
    std::memcpy(req.smsc_address, address, std::strlen(address));
    wms_result_resp_msg_v01 resp{};
    int e = zvmi_client_send_msg_sync(g_client, ZVMI_WMS_SET_SMSC_ADDRESS_REQ, &req, sizeof req, &resp, sizeof resp,
                                      kTimeoutMs);
    if (e == ZVMI_NO_ERR) e = resp.resp.result != 0 ? resp.resp.error : 0;
    if (e != ZVMI_NO_ERR) {
        LWM2M_LOG_ERROR("Failed to get the response of setting the smsc address from zvmi zvmi_err = %d.", e);
        return -1;
    }
    return 0;
}

// A stored message is read (and marked read by the modem) but never acted on.
static int zvmi_wms_raw_read_msg(void) {
    if (g_client == 0) return -1;
    wms_raw_read_req_msg_v01 req{};
    req.message_memory_storage_identification = {g_taken.storage_type, g_taken.storage_index};
    req.message_mode_valid = 1;
    req.message_mode = 1;
    // The response is allocated on the heap to keep it off this thread's stack.
    auto resp = std::make_unique<wms_raw_read_resp_msg_v01>();
    const int e = zvmi_client_send_msg_sync(g_client, ZVMI_WMS_RAW_READ_REQ, &req, sizeof req, resp.get(),
                                            sizeof *resp, kTimeoutMs);
    if (e != ZVMI_NO_ERR || resp->resp.result != 0 || !resp->raw_message_data_valid) return -1;
    LWM2M_LOG_INFO(" Tag type :%d", int(resp->raw_message_data.tag_type));
    LWM2M_LOG_INFO(" Format :%d", int(resp->raw_message_data.format));
    uint8_t *payload = nullptr;
    const int n = get_sms_payload(resp->raw_message_data.data, int(resp->raw_message_data.data_len), &payload, 0);
    // The payload is only needed for the success or error value in n, so it is freed at once.
    lwm2m_free(payload);
    return n;
}

// Releases the previous request first, so its strings don't leak when the parser fills g_request
// again.
int parse_wms_message_received(const uint8_t *data, size_t length) {
    lwm2m_sms_request_release(&g_request);
    return lwm2m_sms_parse_push(data, length, &g_request);
}

// Takes the waiting message and leaves the parsed command in g_request. Returns 0 only if a
// transferred message gave a URI; a stored message, an empty buffer and a failed parse all return
// -1.
int zvmi_wms_read_msg_req(void) {
    {
        zvrt::MutexGuard lock(g_buffer_mu.get());
        // Copy and reset happen under one lock, so a message is taken once and a report arriving
        // just afterwards isn't wiped.
        g_taken = g_buffer;
        g_buffer.route_message = false;
        g_buffer.data_len = 0;
        g_buffer.storage_type = 0;
        g_buffer.storage_index = 0;
    }
    // Released before any early return, so the URI test at the end can't succeed on the previous
    // message's URI.
    lwm2m_sms_request_release(&g_request);
    if (g_taken.route_message) {
        uint8_t *payload = nullptr;
        const int n = get_sms_payload(g_taken.data, g_taken.data_len, &payload, 0);
        if (n < 0) {
            LWM2M_LOG_ERROR("Error in SMS payload parsing");
            return -1;
        }
        if (parse_wms_message_received(payload, size_t(n)) == 0) LWM2M_LOG_INFO("Wakeup SMS successfully handled");
        else LWM2M_LOG_ERROR("Not valid SMS ");
        lwm2m_free(payload);
        return g_request.uri != nullptr ? 0 : -1;
    }
    zvmi_wms_raw_read_msg();
    LWM2M_LOG_ERROR("Error in SMS payload parsing");
    return -1;
}

// Returns 1 when the operation may run and 0 when it is refused, and counts a permitted one. With
// a limit of 3, a first call at time 1000 stores 2 remaining and end 4600; two more bring it to 0.
// Further calls are refused up to 4600, and at 4601 a new window starts with 2 remaining.
int check_if_sms_rate_exceeded_and_update(int operation) {
    const auto &c = lwm2m_client_app()->cfg_info;
    const unsigned limit = operation == LWM2M_SMS_OP_FACTORY_RESET ? c.max_factory_resets_per_hour_by_sms
                           : operation == LWM2M_SMS_OP_REG_UPDATE  ? c.max_reg_updates_per_hour_by_sms
                                                                   : 0;
    LWM2M_LOG_INFO("SMS operation : %d", operation);
    // A limit of 0 refuses the operation without touching the file; operations other than the two
    // above get this limit as well.
    if (limit == 0) return 0;
    const uint32_t now = lwm2m_gettime();
    // Opened without EFS_O_CREAT first, so a failure leads to the branch that creates the file and
    // counts this call as the first of a new window.
    int fd = efs_open(LWM2M_SMS_RATE_FILE, EFS_O_RDWR, 0);
    if (fd < 0) {
        LWM2M_LOG_INFO("No SMS rate limit File. Creating one ");
        fd = efs_open(LWM2M_SMS_RATE_FILE, EFS_O_RDWR | EFS_O_CREAT, 0644);
        if (fd < 0) {
            LWM2M_LOG_ERROR("Failed to store SMS info");
            return 1;
        }
        write_record(fd, operation, uint16_t(limit - 1), now + kWindow);
        efs_close(fd);
        return 1;
    }
    uint8_t r[kRecord] = {};
    int allowed = 1;
    // A short read or a missing mark in byte 8 means this operation has no slot yet, even if the
    // file exists because of another operation.
    if (efs_lseek(fd, int32_t(operation * kRecord), EFS_SEEK_SET) < 0 || efs_read(fd, r, kRecord) != int32_t(kRecord) ||
        r[8] != 1) {
        LWM2M_LOG_INFO("Entry not present in the persistence, create one");
        write_record(fd, operation, uint16_t(limit - 1), now + kWindow);
    } else {
        const uint16_t remaining = uint16_t(r[0] | r[1] << 8);
        const uint32_t end = uint32_t(r[4]) | uint32_t(r[5]) << 8 | uint32_t(r[6]) << 16 | uint32_t(r[7]) << 24;
        LWM2M_LOG_INFO("Count remaining %d ", int(remaining));
        if (remaining > 0) {
            // An expired window is replaced even when some of its count is left, so unused
            // operations don't carry over. Otherwise only the count drops and the end stays fixed.
            const bool ok = end < now ? write_record(fd, operation, uint16_t(limit - 1), now + kWindow)
                                      : write_record(fd, operation, uint16_t(remaining - 1), end);
            // If the lowered count can't be stored, the operation is refused, since it would
            // otherwise go uncounted.
            allowed = ok ? 1 : 0;
        } else if (end >= now) {
            // The end second still belongs to the window, hence >= here and < in the branch above.
            allowed = 0;
        } else {
            write_record(fd, operation, uint16_t(limit - 1), now + kWindow);
        }
    }
    efs_close(fd);
    return allowed;
}

// Runs one SMS signal from taking the message to executing its command. The request is released
// only after handle returns, because the trigger passes its payload on to the Server object.
int lwm2m_sms_handle(void) {
    const bool go_on = handle(lwm2m_get_context());
    lwm2m_sms_request_release(&g_request);
    return go_on ? 1 : 0;
}

}  // extern "C"
