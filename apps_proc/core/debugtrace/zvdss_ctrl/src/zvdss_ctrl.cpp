// The remote trace control client: a client of the debug-trace control
// service per processor instance, and one synchronous request per
// operation.
#include "zvdss_ctrl.h"

#include <string.h>

#include "zvdss_ctrl_v01.h"
#include "zvmi_client.h"
#include "zvrt.h"

namespace {

// Spent only while an instance has no open client, so a first request may take this wait plus the
// time-out below.
constexpr uint32_t kWaitForService = 2;   // ms
constexpr uint32_t kTimeout = 10;         // ms

// handle means something only while opened is true; the separate flag avoids reserving a handle
// value for "none".
struct Slot {
    bool opened;
    zvmi_client_type handle;
};

// All-zero bytes are the valid initial state: every slot closed and the relay unknown. Keep the
// members plain, since start-up clears the whole struct with memset. The os block is shared by the
// clients of all instances.
struct State {
    Slot slots[ZVDSS_CTRL_INSTANCES];
    uint32_t relay;
    zvmi_client_os_params os;
};
State g;

// Folds two kinds of failure into one code: the framework's (rc) and the service's own
// (resp.result). The response is looked at only when rc is 0.
int as_result(int32_t rc, const zvmi_response_type &resp) {
    return rc == 0 && resp.result == 0 ? 0 : ZVDSS_CTRL_FAILED;
}
// The same test for the hardware-event and ETM operations, whose callers expect 1 instead of 128
// on failure.
int as_flag(int32_t rc, const zvmi_response_type &resp) { return as_result(rc, resp) == 0 ? 0 : 1; }

// Returns the framework's result alone; the caller must still combine it with *resp through
// as_result or as_flag.
int32_t send_u32(uint32_t instance, uint32_t msg, uint32_t value, zvdss_ctrl_resp_v01 *resp) {
    zvdss_ctrl_u32_req_v01 req = {value};
    return zvdss_ctrl_send(instance, msg, &req, sizeof req, resp, sizeof *resp);
}

int32_t send_pair(uint32_t instance, uint32_t msg, uint32_t first, uint32_t second, zvdss_ctrl_resp_v01 *resp) {
    zvdss_ctrl_pair_req_v01 req = {first, second};
    return zvdss_ctrl_send(instance, msg, &req, sizeof req, resp, sizeof *resp);
}

// A state answer: 1 only for "on"; a missing answer is a failure.
int get_state(uint32_t instance, uint32_t msg, const void *req, uint32_t req_len, uint8_t *state, bool flag) {
    // Left uninitialised because zvdss_ctrl_send clears it before anything can fail. flag selects
    // the failure code, 1 or 128.
    zvdss_ctrl_u32_resp_v01 resp;
    const int32_t rc = zvdss_ctrl_send(instance, msg, req, req_len, &resp, sizeof resp);
    int result = flag ? as_flag(rc, resp.resp) : as_result(rc, resp.resp);
    if (result == 0 && !resp.value_valid) result = flag ? 1 : ZVDSS_CTRL_FAILED;
    // *state is written only on success, so a failed query leaves the caller's value alone. An
    // answered value of 2 reads as 0.
    if (result == 0 && state != nullptr) *state = resp.value == 1 ? 1 : 0;
    return result;
}

// A request for the power processor: through the modem until it refuses
// one, then through the ADSP for good.
template <typename Send>
int32_t relayed(Send send) {
    // The first request settles the relay, whose value is also the instance to send to. If the
    // modem (2) gives any non-zero result, a time-out included, the same request is sent again
    // through the ADSP (5), which then stays. If the modem succeeds, the relay stays 2 and later
    // requests go straight to the last line. send may thus run twice and must not depend on its
    // first run.
    if (g.relay == ZVDSS_CTRL_RELAY_UNKNOWN) {
        g.relay = ZVDSS_CTRL_RELAY_MODEM;
        if (send(g.relay) == 0) return 0;
        g.relay = ZVDSS_CTRL_RELAY_ADSP;
    }
    return send(g.relay);
}

}  // namespace

extern "C" {

// Belongs before the first request: handles of clients already open would be forgotten here, not
// closed.
void zvdss_zvmi_ctrl_client(void) {
    memset(&g, 0, sizeof g);
}

// The result always fits the slot table; an unknown number such as 11 addresses instance 0 and is
// not reported as an error.
uint32_t zvdss_ctrl_instance(uint32_t ssid) { return ssid >= 1 && ssid <= 10 ? ssid : 0; }

uint32_t zvdss_ctrl_rpm_relay(void) { return g.relay; }

int32_t zvdss_ctrl_get_client(uint32_t instance, uint32_t wait_ms, uint32_t *handle) {
    // The one range check on instance: the operations pass theirs on unchecked, and an instance of
    // 11 comes back from here as -1, which they turn into their own failure code.
    if (instance >= ZVDSS_CTRL_INSTANCES || handle == nullptr) return -1;
    Slot &slot = g.slots[instance];
    if (!slot.opened) {
        const zvmi_idl_service_object *svc = ZVDSS_CTRL_V01_SERVICE_OBJECT();
        if (svc == nullptr) return -1;
        zvmi_client_type h = 0;
        const int32_t rc = zvmi_client_init_instance(svc, instance, nullptr, nullptr, &g.os, wait_ms, &h);
        // A failed opening leaves the slot closed: the next request tries again.
        if (rc != ZVMI_NO_ERR) return rc;
        slot.handle = h;
        slot.opened = true;
    }
    *handle = slot.handle;
    return 0;
}

int32_t zvdss_ctrl_send(uint32_t instance, uint32_t msg_id, const void *req, uint32_t req_len, void *resp,
                        uint32_t resp_len) {
    if (resp == nullptr) return -1;
    // Comes before the client lookup so that an early failure also leaves zeros: callers hand in
    // uninitialised responses, and the valid flags in them must not read as set by chance.
    memset(resp, 0, resp_len);
    zvmi_client_type h = 0;
    const int32_t rc = zvdss_ctrl_get_client(instance, kWaitForService, &h);
    if (rc != 0) return rc;
    return zvmi_client_send_msg_sync(h, msg_id, req, req_len, resp, resp_len, kTimeout);
}

int zvdss_ctrl_swt_get(uint32_t instance, uint8_t *state) {
    zvdss_ctrl_empty_req_v01 req = {};
    return get_state(instance, ZVMI_ZVDSS_CTRL_GET_SWT, &req, sizeof req, state, false);
}

int zvdss_ctrl_swt_set(uint32_t instance, uint32_t on) {
    zvdss_ctrl_resp_v01 resp;
    // Any non-zero value is sent as 1, the only value that the state queries read as "on".
    const int32_t rc = send_u32(instance, ZVMI_ZVDSS_CTRL_SET_SWT, on ? 1 : 0, &resp);
    return as_result(rc, resp.resp);
}

int zvdss_ctrl_entity_get(uint32_t instance, uint32_t entity, uint8_t *states, uint32_t size) {
    if (states == nullptr || size == 0) return ZVDSS_CTRL_FAILED;
    // A single entity needs just one byte of states, so the 32-byte minimum is checked only on the
    // bitmap path below.
    if (entity != ZVDSS_CTRL_ENTITY_ALL) {
        zvdss_ctrl_u32_req_v01 req = {entity};
        return get_state(instance, ZVMI_ZVDSS_CTRL_GET_ENTITY, &req, sizeof req, states, false);
    }
    if (size < ZVDSS_CTRL_ENTITY_BITMAP_LEN) return ZVDSS_CTRL_FAILED;
    zvdss_ctrl_empty_req_v01 req = {};
    zvdss_ctrl_entities_resp_v01 resp;
    const int32_t rc =
        zvdss_ctrl_send(instance, ZVMI_ZVDSS_CTRL_GET_ALL_ENTITIES, &req, sizeof req, &resp, sizeof resp);
    if (as_result(rc, resp.resp) != 0 || !resp.words_valid) return ZVDSS_CTRL_FAILED;
    // Reached only with a complete answer; on a failure the caller's buffer is left as it was.
    memcpy(states, resp.words, ZVDSS_CTRL_ENTITY_BITMAP_LEN);
    return 0;
}

int zvdss_ctrl_entity_set(uint32_t instance, uint32_t entity, uint32_t on) {
    zvdss_ctrl_resp_v01 resp;
    // 255 has a request of its own that carries only the switch, so it cannot name a single
    // entity.
    const int32_t rc = entity == ZVDSS_CTRL_ENTITY_ALL
                           ? send_u32(instance, ZVMI_ZVDSS_CTRL_SET_ALL_ENTITIES, on ? 1 : 0, &resp)
                           : send_pair(instance, ZVMI_ZVDSS_CTRL_SET_ENTITY, entity, on ? 1 : 0, &resp);
    return as_result(rc, resp.resp);
}

int zvdss_ctrl_tag_get(uint32_t instance, char tag[ZVDSS_CTRL_TAG_LEN + 1]) {
    if (tag == nullptr) return ZVDSS_CTRL_FAILED;
    // Gives the caller an empty string if anything below fails.
    tag[0] = '\0';
    zvdss_ctrl_empty_req_v01 req = {};
    zvdss_ctrl_tag_resp_v01 resp;
    const int32_t rc = zvdss_ctrl_send(instance, ZVMI_ZVDSS_CTRL_GET_TAG, &req, sizeof req, &resp, sizeof resp);
    if (as_result(rc, resp.resp) != 0 || !resp.tag_valid) return ZVDSS_CTRL_FAILED;
    // The received tag may fill all 12 characters without a terminator, so its length is bounded
    // as well. A full tag gives n = 12, and the terminator goes into the 13th byte.
    const size_t n = memcpy_bounded(tag, ZVDSS_CTRL_TAG_LEN, resp.tag, strnlen(resp.tag, ZVDSS_CTRL_TAG_LEN));
    tag[n] = '\0';
    return 0;
}

int zvdss_ctrl_event_get(uint32_t instance, uint32_t event_id, uint8_t *state) {
    zvdss_ctrl_u32_req_v01 req = {event_id};
    return get_state(instance, ZVMI_ZVDSS_CTRL_GET_EVENT, &req, sizeof req, state, false);
}

int zvdss_ctrl_event_set(uint32_t instance, uint32_t event_id, uint32_t on) {
    zvdss_ctrl_resp_v01 resp;
    const int32_t rc = send_pair(instance, ZVMI_ZVDSS_CTRL_SET_EVENT, event_id, on ? 1 : 0, &resp);
    return as_result(rc, resp.resp);
}

int zvdss_ctrl_rpm_events(uint32_t, uint32_t destination, uint8_t group, uint64_t mask) {
    // Refused before relayed runs, so a bad destination cannot influence the choice of relay.
    if (destination > 1) return ZVDSS_CTRL_FAILED;
    zvdss_ctrl_rpm_events_req_v01 req = {};
    req.destination = destination;
    req.group = group;
    req.mask = mask;
    // The request is built once and reused if the relay changes, while each attempt gets a fresh
    // response. A non-zero result from the service counts as a refusal just like a missing answer.
    return relayed([&](uint32_t via) {
        zvdss_ctrl_resp_v01 resp;
        const int32_t rc = zvdss_ctrl_send(via, ZVMI_ZVDSS_CTRL_SET_RPM_EVENTS, &req, sizeof req, &resp, sizeof resp);
        return as_result(rc, resp.resp);
    });
}

int zvdss_ctrl_hwe_set_reg(uint32_t instance, uint32_t address, uint32_t value) {
    zvdss_ctrl_resp_v01 resp;
    const int32_t rc = send_pair(instance, ZVMI_ZVDSS_CTRL_SET_HWE_REG, address, value, &resp);
    return as_flag(rc, resp.resp);
}

int zvdss_ctrl_etm_get(uint32_t instance, uint8_t *state) {
    zvdss_ctrl_empty_req_v01 req = {};
    return get_state(instance, ZVMI_ZVDSS_CTRL_GET_ETM, &req, sizeof req, state, true);
}

int zvdss_ctrl_etm_set(uint32_t instance, uint32_t on) {
    zvdss_ctrl_resp_v01 resp;
    const int32_t rc = send_u32(instance, ZVMI_ZVDSS_CTRL_SET_ETM, on ? 1 : 0, &resp);
    return as_flag(rc, resp.resp);
}

int zvdss_ctrl_rpm_etm_set(uint32_t, uint32_t on) {
    // Shares the relay with zvdss_ctrl_rpm_events: whichever of the two is called first settles it
    // for both.
    return relayed([&](uint32_t via) {
        zvdss_ctrl_resp_v01 resp;
        const int32_t rc = send_u32(via, ZVMI_ZVDSS_CTRL_SET_RPM_ETM, on ? 1 : 0, &resp);
        return as_flag(rc, resp.resp);
    });
}

int zvdss_ctrl_etm_config_get(uint32_t instance, const char *item, char *text, uint32_t size) {
    if (text == nullptr || size == 0) return 1;
    text[0] = '\0';
    zvdss_ctrl_text_req_v01 req = {};
    // A null item is not an error; the request then goes out with its text all zeros.
    if (item != nullptr) memcpy_bounded(req.text, ZVDSS_CTRL_TEXT_MAX, item, strlen(item));
    zvdss_ctrl_text_resp_v01 resp;
    const int32_t rc =
        zvdss_ctrl_send(instance, ZVMI_ZVDSS_CTRL_GET_ETM_CONFIG, &req, sizeof req, &resp, sizeof resp);
    if (as_flag(rc, resp.resp) != 0 || !resp.text_valid) return 1;
    // size - 1 keeps room for the terminator. With size 16 a 40-character answer is cut to 15
    // characters and still returns 0; with size 1 the text is empty.
    const size_t n = memcpy_bounded(text, size - 1, resp.text, strnlen(resp.text, ZVDSS_CTRL_TEXT_MAX));
    text[n] = '\0';
    return 0;
}

int zvdss_ctrl_etm_config_set(uint32_t instance, const char *text) {
    zvdss_ctrl_text_req_v01 req = {};
    // At most 128 characters are taken from text, and a longer one is not reported; null sends an
    // all-zero text.
    if (text != nullptr) memcpy_bounded(req.text, ZVDSS_CTRL_TEXT_MAX, text, strlen(text));
    zvdss_ctrl_resp_v01 resp;
    const int32_t rc =
        zvdss_ctrl_send(instance, ZVMI_ZVDSS_CTRL_SET_ETM_CONFIG, &req, sizeof req, &resp, sizeof resp);
    return as_flag(rc, resp.resp);
}

}  // extern "C"
