// The client's console group "LWM2M": reboot, simulated SMS wake-ups and
// SMS commands, roaming events, error-code thresholds, the registration and
// discover payloads, and observation attributes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "blv_shell.h"
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_console_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_link.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_registration.h"
#include "lwm2m_sms.h"
#include "lwm2m_uri.h"
#include "sys_m.h"
#include "wms_v01.h"
#include "zvcli.h"

namespace {

// An SMS-DELIVER from "910090009000" (its last semi-octet pair at byte 8)
// carrying a WAP push for the LwM2M application with a CoAP POST /1/1/8;
// the path's digits are bytes 42, 44 and 46.
constexpr uint8_t kSmsTemplate[47] = {
    0x44, 0x0C, 0x91, 0x19, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 0xF5, 0x71, 0x11, 0x03, 0x00, 0x23,
    0x82, 0x4A, 0x1C, 0x06, 0x05, 0x04, 0x0B, 0x84, 0xC0, 0x02, 0x01, 0x06, 0x03, 0xC4, 0xAF, 0x9A,
    0x55, 0x02, 0x1B, 0x53, 0x45, 0xAE, 0x25, 0xC7, 0xF2, 0xB1, 0x31, 0x01, 0x31, 0x01, 0x38};
constexpr size_t kSenderByte = 8;
constexpr size_t kPathBytes[3] = {42, 44, 46};
constexpr size_t kPayloadMax = 1024;
constexpr int kContent = 69;   // 2.05
constexpr int kChanged = 68;   // 2.04

// Null until lwm2m_cli_register stores the shell's handle; each print in this console goes through
// it.
zvcli_group_handle g_handle = nullptr;
// The device object's error-code thresholds as last set here.
uint32_t g_memory_threshold = 0;
// Kept together with the memory threshold because the device object takes both in one call: after
// "-m 500" alone, it receives 500 and this -80.
int32_t g_signal_threshold = -80;

#define CLI_PRINTF(...) zvcli_printf(g_handle, __VA_ARGS__)

// A null word matches nothing, so strcmp is not reached with a null pointer. The caller must
// already know from the count that the parameter exists.
bool is(const zvcli_parameter &p, const char *word) { return p.text != nullptr && std::strcmp(p.text, word) == 0; }

// The originator's last semi-octet pair for the number: "...9001" and
// "...9002" end in 01 and 02, any other number stays "910090009000".
uint8_t sender_octet(const zvcli_parameter &number) {
    // Semi-octets carry the first digit in the low half: 0x10 reads as 0 then 1 and ends the
    // number in "01", while 0x20 ends it in "02".
    if (is(number, "910090009001")) return 0x10;
    if (is(number, "910090009002")) return 0x20;
    return 0x00;
}

// The message reaches the client as a transferred one that needs no
// acknowledgement, in the SMS buffer a modem indication fills: as the
// modem transfers it, after a service-centre address (an empty one).
void simulate_sms(const uint8_t *tpdu, size_t length) {
    // Zero-initialised, so whatever is not filled in below stays unset; the valid flag then marks
    // the transferred message as the part that is present.
    wms_event_report_ind_msg_v01 report{};
    report.transfer_route_mt_message_valid = 1;
    auto &t = report.transfer_route_mt_message;
    t.ack_indicator = 1;
    t.format = 6;
    // The empty address is a single zero length byte, so the message itself starts at data[1] and
    // data_len counts one byte more: the 47-byte template gives 48. The caller must keep length
    // plus one within data.
    t.data[0] = 0;
    std::memcpy(t.data + 1, tpdu, length);
    t.data_len = uint32_t(length + 1);
    lwm2m_sms_take_report(&report);
}

int32_t cmd_reboot(uint32_t, zvcli_parameter *) {
    sys_m_request_restart();
    return 0;
}

// Two forms share this row: "-s <timeout>" stores the sleep time-out, and "-a [server]" wakes the
// client and asks for a registration update. The count is checked first because params may be null
// when no word was typed.
int32_t cmd_smswakeup(uint32_t count, zvcli_parameter *params) {
    if (count < 1 || count > 2) {
        CLI_PRINTF("Invalid!!");
        return 2;
    }
    auto &g = lwm2m_client::globals();
    if (is(params[0], "-s")) {
        if (count != 2) return 2;
        g.sleep_timeout = uint32_t(params[1].value);
        return 0;
    }
    if (!is(params[0], "-a")) return 0;
    // Activity time and sleep flag are updated before the state is examined, so a request refused
    // below still leaves the client marked awake.
    g.last_activity = lwm2m_gettime();
    lwm2m_client_app()->sleeping = 0;
    LWM2M_LOG_INFO("Waking up from CLI");
    if (lwm2m_get_client_state() != STATE_READY) {
        CLI_PRINTF("Device is not in Ready state. Ignoring Wakeup request.!!");
        return 1;
    }
    // "-a 101" updates the registration with server 101; a plain "-a" passes 0 as the server id.
    const uint16_t server = count == 2 ? uint16_t(params[1].value) : 0;
    lwm2m_update_registration(lwm2m_get_context(), server, 0);
    return 0;
}

int32_t cmd_bootstrap_discover(uint32_t count, zvcli_parameter *params) {
    lwm2m_context_t *ctx = lwm2m_get_context();
    // Static storage keeps the 1024 bytes off the calling thread's stack, but successive calls
    // share it, so the command must not run twice at once.
    static char payload[kPayloadMax];
    // Without a context nothing fills the buffer, and the print below would repeat the text of an
    // earlier call.
    payload[0] = '\0';
    if (ctx != nullptr) object_getRegisterPayload(ctx, ctx->server_list, payload, sizeof payload);
    CLI_PRINTF("Register Update : %s", payload);
    // The flag holds the object bit alone, so the discover covers the whole device object and not
    // one instance or resource.
    lwm2m_uri_t device{};
    device.flag = LWM2M_URI_HAS_OBJECT;
    device.objectId = LWM2M_DEVICE_OBJECT_ID;
    uint8_t *buffer = nullptr;
    size_t length = 0;
    const int rc = ctx != nullptr ? object_discover(ctx, &device, &buffer, &length, ctx->server_list)
                                  : LWM2M_RESULT_NOT_FOUND;
    // The result is printed by its length, as a payload need not end in a null character; the
    // buffer is released after the print on success and failure alike.
    if (rc == kContent) CLI_PRINTF("Discover : %.*s", int(length), reinterpret_cast<char *>(buffer));
    else CLI_PRINTF("Discover failure (%d)", rc);
    lwm2m_free(buffer);
    if (count > 2) {
        CLI_PRINTF("Invalid!!");
        return 2;
    }
    // With no object id typed, 0xFFFF stands in for it; "bootstrap_discover 3" passes 3.
    const uint16_t object = count >= 1 ? uint16_t(params[0].value) : 0xFFFF;
    // Both are reset because the first buffer has just been freed: if the second discover returned
    // without setting them, the old pointer would be freed again.
    buffer = nullptr;
    length = 0;
    const int bs = object_bs_discover(ctx, object, &buffer, &length);
    if (bs == kContent) CLI_PRINTF("Bootstrap Discover : %.*s", int(length), reinterpret_cast<char *>(buffer));
    else if (bs == LWM2M_RESULT_NOT_FOUND) CLI_PRINTF("Not Found\n");
    lwm2m_free(buffer);
    return 0;
}

int32_t cmd_roaming_signal(uint32_t count, zvcli_parameter *params) {
    if (count != 1) {
        CLI_PRINTF("Invalid!!");
        return 2;
    }
    // Tested before the value is compared, so that a word that is no integer cannot pass for 0 and
    // send the in-roaming signal.
    if (params[0].value_valid == 0) return 2;
    if (params[0].value == 0) {
        CLI_PRINTF("Sending in_roaming signal\n");
        lwm2m_client_signal(LWM2M_CLIENT_SIG_IN_ROAMING);
        return 0;
    }
    if (params[0].value == 1) {
        CLI_PRINTF("Sending out_of_roaming signal");
        lwm2m_client_signal(LWM2M_CLIENT_SIG_OUT_OF_ROAMING);
        return 0;
    }
    return 2;
}

int32_t cmd_set_threshold(uint32_t count, zvcli_parameter *params) {
    if (count != 2) {
        CLI_PRINTF("Invalid!!");
        return 2;
    }
    // One threshold changes per call and the other keeps its last value. Both are then handed
    // over, so an unknown option just sends the current pair again.
    if (is(params[0], "-m")) g_memory_threshold = uint32_t(params[1].value);
    else if (is(params[0], "-s")) g_signal_threshold = params[1].value;
    lwm2m_device_set_thresholds(g_memory_threshold, g_signal_threshold);
    return 0;
}

// The template's POST with the path's digits from the number given.
void simulate_post(const zvcli_parameter &number, uint8_t object, uint8_t instance, uint8_t resource) {
    // The template is constant, so four bytes are changed in a copy. The path parts are
    // characters, not numbers: '3', '0' and '5' from "910090009001" give POST /3/0/5 with 0x10 as
    // the sender byte.
    uint8_t sms[sizeof kSmsTemplate];
    std::memcpy(sms, kSmsTemplate, sizeof sms);
    sms[kPathBytes[0]] = object;
    sms[kPathBytes[1]] = instance;
    sms[kPathBytes[2]] = resource;
    sms[kSenderByte] = sender_octet(number);
    simulate_sms(sms, sizeof sms);
}

int32_t cmd_sms_reg_update(uint32_t count, zvcli_parameter *params) {
    if (count != 4) {
        CLI_PRINTF("Invalid!!");
        return 2;
    }
    // The two option words fail differently: a wrong first one returns 2, a wrong third one
    // returns 0, and neither sends a message.
    if (!is(params[0], "-i")) return 2;
    if (!is(params[2], "-n")) return 0;
    // The path has one character for the instance, so 0 becomes '0' and 1 becomes '1'; the typed
    // value has to be 0 to 9 to give a digit.
    simulate_post(params[3], '1', uint8_t('0' + params[1].value), '8');
    return 0;
}

int32_t cmd_sms_factory_reset(uint32_t count, zvcli_parameter *params) {
    if (count != 2) {
        CLI_PRINTF("Invalid!!");
        return 2;
    }
    if (!is(params[0], "-n")) return 0;
    simulate_post(params[1], '3', '0', '5');
    return 0;
}

// The console's attribute mask: pmin 16, pmax 8, lt 4, gt 2, step 1, in
// the order their values are given.
struct MaskBit {
    int32_t console;
    uint8_t attribute;
};
// The array order decides which typed value belongs to which attribute, since attributes_row walks
// it from the first entry to the last. Reordering it would change the meaning of existing command
// lines.
constexpr MaskBit kMaskBits[] = {{16, LWM2M_ATTR_FLAG_MIN_PERIOD},
                                 {8, LWM2M_ATTR_FLAG_MAX_PERIOD},
                                 {4, LWM2M_ATTR_FLAG_LESS_THAN},
                                 {2, LWM2M_ATTR_FLAG_GREATER_THAN},
                                 {1, LWM2M_ATTR_FLAG_STEP}};

// A missing mask, or one that is no integer, selects all five attributes: 16 + 8 + 4 + 2 + 1 = 31.
int32_t mask_of(uint32_t count, const zvcli_parameter *params) {
    return count >= 2 && params[1].value_valid != 0 ? params[1].value : 31;
}

// The attributes go to the context's first server: its CoAP result.
int write_attributes(lwm2m_uri_t *uri, lwm2m_attributes_t *attributes) {
    // Without a context or a server the result is -1, which attributes_row tells apart from a CoAP
    // code and turns into a return of 1 without a message.
    lwm2m_context_t *ctx = lwm2m_get_context();
    if (ctx == nullptr || ctx->server_list == nullptr) return -1;
    int rc;
    {
        // The inner braces limit the client lock to this one call, so it is released before the
        // caller prints the outcome.
        lwm2m_client::ClientLock lock;
        rc = observe_setParameters(ctx, uri, ctx->server_list, attributes);
    }
    return rc;
}

// Both attribute rows: the URI, the mask, and the write for the first
// server. set: the values following the mask; else the mask's are cleared.
int32_t attributes_row(uint32_t count, zvcli_parameter *params, bool set) {
    // Setting needs the URI, the mask and at least one value; clearing needs the URI and the mask.
    if (count < (set ? 3u : 2u)) {
        CLI_PRINTF("Please check usage. \n");
        return 2;
    }
    lwm2m_uri_t uri{};
    if (string_uri(params[0].text, &uri) != 0) return 1;
    const int32_t mask = mask_of(count, params);
    lwm2m_attributes_t attributes{};
    // Index 2 is the first word after the URI and the mask. It advances only for mask bits that
    // are set, so "/3/0/4 24 10 20" takes 10 as pmin and 20 as pmax, and mask 8 would take the
    // first value as pmax.
    uint32_t next = 2;
    for (const MaskBit &bit : kMaskBits) {
        if ((mask & bit.console) == 0) continue;
        if (!set) {
            attributes.clear_bits |= bit.attribute;
            continue;
        }
        // Running out of values, or meeting a word that is no integer, ends the assignment;
        // attributes collected up to there are still written.
        if (next >= count || params[next].value_valid == 0) break;
        const int32_t v = params[next++].value;
        attributes.set_bits |= bit.attribute;
        switch (bit.attribute) {
        case LWM2M_ATTR_FLAG_MIN_PERIOD: attributes.min_period = uint32_t(v); break;
        case LWM2M_ATTR_FLAG_MAX_PERIOD: attributes.max_period = uint32_t(v); break;
        case LWM2M_ATTR_FLAG_LESS_THAN: attributes.less_than = double(v); break;
        case LWM2M_ATTR_FLAG_GREATER_THAN: attributes.greater_than = double(v); break;
        default: attributes.step = double(v); break;
        }
    }
    const int rc = write_attributes(&uri, &attributes);
    if (rc < 0) return 1;
    if (rc == kChanged) {
        CLI_PRINTF(set ? "Attributes.set successfully. \n" : "Attributes.cleared successfully. \n");
        return 0;
    }
    CLI_PRINTF(set ? "Error in setting attributes.\n" : "Error in clearing attributes.\n");
    return 1;
}

int32_t cmd_set_attributes(uint32_t count, zvcli_parameter *params) { return attributes_row(count, params, true); }
int32_t cmd_clear_attributes(uint32_t count, zvcli_parameter *params) { return attributes_row(count, params, false); }

const zvcli_command_row kRows[] = {
    {cmd_reboot, 0, "system reboot", "Usage : system reboot", "Reboots the Device", nullptr},
    {cmd_smswakeup, 0, "simulate_smswakeup", "Usage: simulate_smswakeup -a | -s <timeout>",
     "simulate sms wake up -s options sets the timeout value and -a wakes up the client(simulate sms awaken)",
     nullptr},
    {cmd_bootstrap_discover, 0, "bootstrap_discover", "Usage: bootstrap_discover <objectId>", "bootstrap_discover",
     nullptr},
    {cmd_roaming_signal, 0, "roaming_signal", "Usage: roaming_signal <0 | 1>",
     "Select signal for roaming, 0 for in_roaming and 1 for out_of_roaming", nullptr},
    {cmd_set_threshold, 0, "set_threshold", "Usage: set_threshold [-m <memory threshold>] | [-s <signal threshold>]",
     "helps set thresholds", nullptr},
    {cmd_sms_reg_update, 0, "sms_reg_update",
     "Usage: sms_reg_update [-i <instance_id>] -n [910090009000|910090009001|910090009002]", " Reg update through SMS",
     nullptr},
    {cmd_sms_factory_reset, 0, "sms_factory_reset", "Usage: sms_factory_reset -n [910090009000|910090009001|910090009002]",
     "Factory Reset through SMS", nullptr},
    {cmd_set_attributes, 0, "set_attributes",
     "Usage: set_attributes uri [/x/y/z] [0 - 31] pmin pmax lt gt stp Ex:- /3/0/4 24 pmin 10 pmax 20",
     "Set resource attributes.", nullptr},
    {cmd_clear_attributes, 0, "clear_attributes", "Usage: clear_attributes uri [/x/y/z] [0 - 31] Ex:- /3/0/4 24 ",
     "Clear resource attributes.", nullptr},
};
// The row count comes from the array size, so a new row needs no second change here.
const zvcli_command_group kGroup = {"LWM2M", uint32_t(sizeof kRows / sizeof kRows[0]), kRows};

}  // namespace

const zvcli_command_group &lwm2m_console_group() { return kGroup; }

extern "C" {

int string_uri(const char *text, lwm2m_uri_t *uri) {
    // On failure the target may already hold the segments read before the bad one, so a caller
    // must use it only after a return of 0.
    if (text == nullptr || uri == nullptr) return -1;
    *uri = lwm2m_uri_t{};
    while (*text == ' ') ++text;
    if (*text != '/') return -1;
    ++text;
    static constexpr uint32_t kFlags[4] = {LWM2M_URI_HAS_OBJECT, LWM2M_URI_HAS_INSTANCE, LWM2M_URI_HAS_RESOURCE,
                                           LWM2M_URI_HAS_RES_INSTANCE};
    uint16_t *ids[4] = {&uri->objectId, &uri->instanceId, &uri->resourceId, &uri->resourceInstanceId};
    for (int segment = 0; segment < 4 && *text != '\0'; ++segment) {
        // An object id may be as high as 65535, whereas the ids after it stop at 65534.
        const uint32_t limit = segment == 0 ? 65536u : 65535u;
        uint32_t value = 0;
        const char *start = text;
        while (*text >= '0' && *text <= '9') {
            value = value * 10 + uint32_t(*text - '0');
            // Checking after each digit keeps the value below 65536 before the next
            // multiplication, so even a very long run of digits cannot wrap the 32-bit value.
            if (value >= limit) return -1;
            ++text;
        }
        // No digit was read, as between the slashes of "/3//4".
        if (text == start) return -1;
        *ids[segment] = uint16_t(value);
        uri->flag |= kFlags[segment];
        // The slash is consumed before the loop tests for the end, so "/3/" is accepted as "/3". A
        // fifth segment leaves text unread after the fourth pass and the final check returns -1.
        if (*text == '/') ++text;
        else break;
    }
    return *text == '\0' ? 0 : -1;
}

void lwm2m_console_printf(const char *format, ...) {
    if (format == nullptr || lwm2m_client_phase_get() == LWM2M_PHASE_GATED) return;
    // Longer output is cut to 255 characters plus the terminator. The finished text is then
    // printed through "%s", so a percent sign in it is not read as a format again.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    zvcli_printf(g_handle, "%s\r\n", text);
}

// Also known as lwm2m_console_group_register.
void lwm2m_cli_register(void) {
    // The shell is given the address of kGroup, which has static storage and so outlives the
    // registration.
    g_handle = blv_shell_register_group(nullptr, &kGroup);
    if (g_handle != nullptr) zvcli_printf(g_handle, "CLI registered\n");
}

}  // extern "C"
