// The client of the modem's location service: open, requests, indications.
#include "loc_client.h"

#include <string.h>

#include <iterator>

#include "loc_client_internal.h"
#include "loc_service_msgs.h"
#include "memheap.h"
#include "timer.h"
#include "zvmi_client.h"

// Opens a connection to the location service, sends it synchronous requests, and turns its raw
// indications into decoded structures for the caller's callbacks. An open waits for the service,
// creates the framework client, stores the callbacks in the handle and then registers the event
// mask through the same send path that callers use. Incoming messages take the size tables to the
// decoder, and from there go to the event or the response callback. The handle is the state shared
// by both directions: the framework holds it as callback data, so it must outlive the client and
// is freed only after a successful release.
struct locClientHandle {
    void *clientData;
    zvmi_client_type userHandle;
    locClientEventIndCbType eventIndCb;
    locClientRespIndCbType respIndCb;
    locClientErrorCbType errorCb;
    // The last mask the service accepted. Indications are not filtered against it here; an event
    // is passed on whatever this holds.
    uint64_t eventRegMask;
    // Points back at the handle itself once open has filled in the callbacks. Until then it is
    // null from the zeroed allocation, and valid() turns the handle away.
    locClientHandle *self;
};

namespace {

constexpr uint32_t kLookupWaitMs = 5000;
constexpr int kOpenAttempts = 21;
constexpr uint32_t kReplyBit = 1;
constexpr uint32_t kTimeoutBit = 2;

// The size is that of the C structure, not of the encoded message. The tables are searched
// linearly, so their order matters only where an id is listed twice.
struct ReqSize {
    uint16_t id;
    uint16_t size;
};
// A size of 0 marks a known request without a payload, such as 41. It differs from an id that is
// not listed, which is refused before anything is sent.
constexpr ReqSize kReqSizes[] = {
    {32, 4},  {33, 16},   {34, 72}, {35, 1},   {41, 0},  {42, 0},  {43, 0},    {44, 0},  {45, 16},
    {46, 568}, {47, 1},   {48, 0},  {49, 0},   {50, 8},  {51, 4},  {54, 72},   {55, 8},  {56, 4},
    {57, 24}, {60, 16},   {61, 40}, {63, 16},  {64, 20}, {65, 12}, {66, 4},    {67, 8},  {68, 4},
    {69, 40}, {70, 516},  {71, 28}, {74, 1},   {76, 4},  {77, 36}, {78, 1044}, {79, 8},  {80, 1},
    {81, 4},  {85, 4},    {86, 1080}, {89, 4}, {94, 4},  {97, 4},  {98, 0},
};

struct EventSize {
    uint16_t id;
    uint16_t size;
    uint64_t mask;
};
// The mask is the registration bit that belongs to the event; 72 has none and carries 0. The size
// must match the decoded structure, because it sets both the allocation and the limit given to the
// decoder.
constexpr EventSize kEventSizes[] = {
    {36, 2448, 0x1},   {96, 4298, 0x4},  {37, 780, 0x8},  {38, 784, 0x10},  {39, 4, 0x40},
    {40, 8, 0x80},     {52, 4, 0x100},   {53, 104, 0x200}, {62, 28, 0x400}, {72, 2104, 0},
    {75, 4, 0x4000},   {84, 624, 0x10000}, {99, 4488, 0x2},
};

// Searched in this order; 62 is found among the events first.
constexpr ReqSize kRespIndSizes[] = {
    {41, 524}, {42, 64},  {43, 792}, {44, 24},  {45, 4},   {46, 4},   {47, 4},    {48, 8},
    {49, 16},  {50, 12},  {51, 12},  {54, 20},  {55, 20},  {56, 2232}, {57, 4},   {61, 12},
    {64, 16},  {60, 12},  {62, 28},  {63, 504}, {65, 8},   {68, 4},   {67, 4},    {66, 160},
    {70, 4},   {69, 4},   {71, 8},   {74, 8},   {76, 20},  {78, 24},  {79, 4},    {80, 108},
    {81, 1576}, {94, 896}, {85, 256}, {86, 268}, {97, 28},  {98, 16},  {77, 4},
};
static_assert(std::size(kRespIndSizes) == 39);

const zvmi_idl_service_object *service() {
    return loc_get_service_object(ZVMI_LOC_IDL_MAJOR, ZVMI_LOC_IDL_MINOR, ZVMI_LOC_LIBRARY_VERSION);
}

// The null test comes first because the others read through the pointer. A handle passes only
// between the end of its setup in open and its close.
bool valid(const locClientHandle *h) { return h != nullptr && h->self == h && h->userHandle != 0; }

// Maps the error of a refused request.
locClientStatusEnumType loc_client_resp_status(int32_t error) {
    switch (error) {
    case ZVMI_LOC_ERR_MALFORMED:
    case ZVMI_LOC_ERR_INVALID_ARG: return LOC_CLIENT_ERR_INVALID_PARAMETER;
    case ZVMI_LOC_ERR_NO_EFFECT: return LOC_CLIENT_ERR_NO_EFFECT;
    case ZVMI_LOC_ERR_NOT_SUPPORTED: return LOC_CLIENT_ERR_UNSUPPORTED;
    default: return LOC_CLIENT_ERR_GENERAL;
    }
}

// Called by the framework on its indication thread, with the raw message
// after its header.
void loc_client_ind_cb(zvmi_client_type user, uint32_t id, const void *buf, uint32_t len, void *data) {
    auto *h = static_cast<locClientHandle *>(data);
    // Also drops what arrives while open is still running, before self is set. The second test
    // rejects a message from a client other than the one this handle owns.
    if (!valid(h) || h->userHandle != user) {
        LOC_CLIENT_LOG("loc_client_ind_cb: indication %u for no valid handle dropped", unsigned(id));
        return;
    }
    LocIndication ind;
    if (!loc_client_decode_ind(id, buf, len, &ind)) return;
    if (ind.event) {
        // The event callback is optional, and without it events are decoded and discarded. Open
        // insists on the response callback.
        if (h->eventIndCb != nullptr) h->eventIndCb(h, id, ind.payload, h->clientData);
    } else if (h->respIndCb != nullptr) {
        h->respIndCb(h, id, ind.payload, h->clientData);
    }
    sys_free(ind.payload);
}

// Every error of the framework is the service's loss.
int32_t loc_client_error_code(zvmi_client_error) { return LOC_CLIENT_ERROR_SERVICE_GONE; }

void loc_client_error_cb(zvmi_client_type, zvmi_client_error error, void *data) {
    auto *h = static_cast<locClientHandle *>(data);
    LOC_CLIENT_LOG("loc_client_error_cb: service error %d", int(error));
    if (!valid(h) || h->errorCb == nullptr) return;
    h->errorCb(h, loc_client_error_code(error), h->clientData);
}

// Blocks until the service is found: the lookup loop has no other exit, and the wait only limits
// the pause between two lookups. On failure userHandle stays 0, and the caller still owns and
// frees h.
locClientStatusEnumType locClientZvmiCtrlPointInit(locClientHandle *h, int32_t instanceId) {
    const zvmi_idl_service_object *svc = service();
    if (svc == nullptr) return LOC_CLIENT_ERR_GENERAL;
    zvrt_signal signal;
    zvrt_signal_init_default(&signal);
    zvmi_client_os_params os = {};
    os.signal = &signal;
    os.reply_mask = kReplyBit;
    os.timeout_mask = kTimeoutBit;
    zvmi_client_type notifier = 0;
    locClientStatusEnumType status = LOC_CLIENT_ERR_GENERAL;
    // The notifier exists before the first lookup, so a service that appears between a failed
    // lookup and the wait still sets the signal.
    if (zvmi_client_notifier_init(svc, &os, &notifier) == 0) {
        // A negative id selects any instance; 0 and above ask for that very instance.
        const uint32_t instance = instanceId < 0 ? ZVMI_ANY_INSTANCE : uint32_t(instanceId);
        zvmi_service_info info = {};
        for (;;) {
            const int32_t rc = zvmi_client_get_service_instance(svc, instance, &info);
            LOC_CLIENT_LOG("%s]: zvmi_client_get_service() rc: %d ", "locClientZvmiCtrlPointInit", int(rc));
            if (rc == 0) break;
            // The notifier's bit ends the wait when the service arrives.
            zvmi_cci_os_signal_wait(&os, kLookupWaitMs);
            // Cleared before the next lookup, not after it. An arrival that the clear wipes out is
            // then seen by the lookup itself.
            zvmi_cci_os_signal_clear(&os);
        }
        zvmi_client_type user = 0;
        // From here callbacks can arrive with h as their data, though its self field is still
        // null; valid() makes them return early.
        if (zvmi_client_init(&info, svc, loc_client_ind_cb, h, nullptr, &user) != 0) {
            LOC_CLIENT_LOG("locClientZvmiCtrlPointInit: client not opened");
        } else if (zvmi_client_register_error_cb(user, loc_client_error_cb, h) != 0) {
            LOC_CLIENT_LOG("locClientZvmiCtrlPointInit: error callback not registered");
            zvmi_client_release(user);
        } else {
            h->userHandle = user;
            status = LOC_CLIENT_SUCCESS;
        }
        zvmi_client_release(notifier);
    } else {
        LOC_CLIENT_LOG("locClientZvmiCtrlPointInit: notifier not created");
    }
    // The notifier was given this stack signal, so it is released above before the signal is
    // destroyed.
    zvrt_signal_destroy(&signal);
    return status;
}

// Goes through locClientSendReq, so the handle must already pass valid(). The exact status is
// reduced to success or failure.
bool loc_client_register_events(locClientHandle *h, uint64_t mask) {
    loc_reg_events_req_msg req = {};
    req.eventRegMask = mask;
    return locClientSendReq(h, ZVMI_LOC_REG_EVENTS_REQ, &req) == LOC_CLIENT_SUCCESS;
}

}  // namespace

namespace {

// Events first: an id in both tables is an event.
bool loc_client_ind_size_and_type(uint32_t id, uint32_t *size, bool *event) {
    uint64_t mask = 0;
    if (loc_client_event_size(id, size, &mask)) {
        *event = true;
        return true;
    }
    *event = false;
    return loc_client_resp_ind_size(id, size);
}

}  // namespace

// On success the caller owns out->payload and must free it with sys_free. On failure payload and
// size are left unset, so they must not be read or freed.
bool loc_client_decode_ind(uint32_t id, const void *buf, uint32_t len, LocIndication *out) {
    uint32_t size = 0;
    if (!loc_client_ind_size_and_type(id, &size, &out->event)) {
        LOC_CLIENT_LOG("loc_client_ind_cb: unknown indication %u dropped", unsigned(id));
        return false;
    }
    // No listed indication has size 0, so a null result here does mean that memory ran out.
    void *decoded = sys_calloc(1, size);
    if (decoded == nullptr) {
        LOC_CLIENT_LOG("loc_client_ind_cb: no memory for indication %u", unsigned(id));
        return false;
    }
    // A message without a buffer still succeeds and yields an all-zero structure of the full size.
    if (buf != nullptr) {
        const int32_t rc =
            zvmi_idl_message_decode(service(), ZVMI_IDL_INDICATION, uint16_t(id), buf, len, decoded, size);
        if (rc != 0) {
            LOC_CLIENT_LOG("loc_client_ind_cb: indication %u of %u bytes not decoded, rc %d", unsigned(id),
                           unsigned(len), int(rc));
            sys_free(decoded);
            return false;
        }
    }
    out->payload = decoded;
    out->size = size;
    return true;
}

extern "C" {

// On a miss *size is left untouched, so callers must go by the return value.
bool loc_client_req_size(uint32_t reqId, uint32_t *size) {
    for (const ReqSize &r : kReqSizes) {
        if (r.id == reqId) {
            *size = r.size;
            return true;
        }
    }
    return false;
}

bool loc_client_event_size(uint32_t indId, uint32_t *size, uint64_t *maskBit) {
    for (const EventSize &e : kEventSizes) {
        if (e.id == indId) {
            *size = e.size;
            *maskBit = e.mask;
            return true;
        }
    }
    return false;
}

bool loc_client_resp_ind_size(uint32_t indId, uint32_t *size) {
    for (const ReqSize &r : kRespIndSizes) {
        if (r.id == indId) {
            *size = r.size;
            return true;
        }
    }
    return false;
}

locClientStatusEnumType locClientOpen(uint64_t eventRegMask, int32_t instanceId,
                                      const locClientCallbacksType *callbacks, locClientHandleType *handle,
                                      void *clientData) {
    // Cleared before the checks, so a caller never keeps an old pointer after a failed open.
    if (handle != nullptr) *handle = nullptr;
    // The size field must match exactly, which rejects a caller built with a different callback
    // structure.
    if (handle == nullptr || callbacks == nullptr || callbacks->size != LOC_CLIENT_CALLBACKS_SIZE ||
        callbacks->respIndCb == nullptr)
        return LOC_CLIENT_ERR_INVALID_PARAMETER;
    auto *h = static_cast<locClientHandle *>(sys_calloc(1, sizeof(locClientHandle)));
    if (h == nullptr) return LOC_CLIENT_ERR_GENERAL;
    // Relies on LOC_CLIENT_SUCCESS being 0: any other status enters the branch. No client is left
    // open then, so h can simply be freed.
    if (const locClientStatusEnumType rc = locClientZvmiCtrlPointInit(h, instanceId)) {
        sys_free(h);
        return rc;
    }
    // The callbacks before the registration: the service may send an event
    // as soon as it holds the mask, before its answer reaches this thread.
    h->eventIndCb = callbacks->eventIndCb;
    h->respIndCb = callbacks->respIndCb;
    h->errorCb = callbacks->errorCb;
    h->clientData = clientData;
    // Set after the callbacks, since it is what lets indications through, and before the
    // registration, since locClientSendReq refuses a handle without it.
    h->self = h;
    *handle = h;
    if (!loc_client_register_events(h, eventRegMask)) {
        LOC_CLIENT_LOG("locClientOpen: events not registered");
        locClientClose(handle);
        *handle = nullptr;
        return LOC_CLIENT_ERR_GENERAL;
    }
    h->eventRegMask = eventRegMask;
    return LOC_CLIENT_SUCCESS;
}

// Makes up to 21 attempts with a short sleep after each failure, whatever its status, and returns
// the status of the last one. An attempt can itself block while the service is absent.
locClientStatusEnumType loc_client_open_retry(uint64_t eventRegMask, const locClientCallbacksType *callbacks,
                                              locClientHandleType *handle, void *clientData) {
    locClientStatusEnumType rc = LOC_CLIENT_ERR_GENERAL;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        rc = locClientOpen(eventRegMask, LOC_CLIENT_ANY_INSTANCE, callbacks, handle, clientData);
        if (rc == LOC_CLIENT_SUCCESS) break;
        timer_sleep(1, T_MSEC, 1);
    }
    return rc;
}

// Waits for the service's immediate answer, which says only whether the request was accepted.
// Results that come as indications arrive separately through respIndCb.
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId, const void *payload) {
    if (!valid(handle)) return LOC_CLIENT_ERR_INVALID_HANDLE;
    uint32_t size = 0;
    if (!loc_client_req_size(reqId, &size)) {
        LOC_CLIENT_LOG("locClientSendReq: unknown request %u", unsigned(reqId));
        return LOC_CLIENT_ERR_INVALID_PARAMETER;
    }
    // A request that carries nothing sends nothing, whatever was passed.
    if (size == 0) payload = nullptr;
    // A null payload for a request that has a size goes out empty: request 34 would send 0 bytes
    // instead of 72.
    if (payload == nullptr) size = 0;
    loc_generic_resp_msg resp = {};
    const int32_t rc = zvmi_client_send_msg_sync(handle->userHandle, reqId, payload, size, &resp, sizeof resp,
                                                 LOC_CLIENT_RESPONSE_WAIT_MS);
    // Two layers can fail. This one is the transport, where resp holds no answer to read; the
    // check below is the service's own refusal.
    if (rc != 0) {
        LOC_CLIENT_LOG("locClientSendReq: request %u not sent, rc %d", unsigned(reqId), int(rc));
        return rc == ZVMI_SERVICE_ERR ? LOC_CLIENT_ERR_SEND : LOC_CLIENT_ERR_GENERAL;
    }
    if (resp.resp.result != ZVMI_RESULT_SUCCESS) {
        LOC_CLIENT_LOG("locClientSendReq: request %u refused, error %d", unsigned(reqId), int(resp.resp.error));
        return loc_client_resp_status(resp.resp.error);
    }
    if (reqId == ZVMI_LOC_REG_EVENTS_REQ && payload != nullptr) {
        // Copies the first 8 bytes of the payload, so the mask must stay the first member of the
        // registration request.
        memcpy(&handle->eventRegMask, payload, sizeof handle->eventRegMask);
    }
    return LOC_CLIENT_SUCCESS;
}

locClientStatusEnumType locClientClose(locClientHandleType *handle) {
    if (handle == nullptr) return LOC_CLIENT_ERR_INVALID_PARAMETER;
    locClientHandle *h = *handle;
    if (!valid(h)) return LOC_CLIENT_ERR_INVALID_HANDLE;
    // Released before the memory goes, because the framework still holds h as callback data. If
    // the release fails, the handle stays intact and the caller's pointer is kept.
    if (zvmi_client_release(h->userHandle) != 0) {
        LOC_CLIENT_LOG("locClientClose: release failed");
        return LOC_CLIENT_ERR_GENERAL;
    }
    memset(h, 0, sizeof *h);
    sys_free(h);
    *handle = nullptr;
    return LOC_CLIENT_SUCCESS;
}

}  // extern "C"
