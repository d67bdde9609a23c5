// Synchronous requests of the location client: eight callers at a time can
// each send a request and wait for the response indication it causes.
#include <string.h>

#include "loc_client.h"
#include "loc_client_internal.h"
#include "loc_pthread.h"
#include "zvrt_guard.h"

using namespace loc_pthread;

namespace {

// Pairs a request with the response indication it causes, so that a calling thread can block until
// the answer is there. A send claims a slot, records the handle, indication id and result buffer
// in it, sends the request and then waits on the slot's condition; the thread that delivers
// indications finds the slot, copies the payload into the buffer and signals. The slots live in
// one global state whose mutex is taken before a slot's own. The slot is claimed before the
// request goes out, so an answer that beats the wait is kept rather than lost.
constexpr int kTimedOut = -60;
constexpr int kOtherWaiter = -16;
constexpr int kBadSlot = -5;
constexpr int kNoSlot = -6;

struct Slot {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    locClientHandleType client;
    bool active;
    // Set only around the condition wait; it turns away a second waiter on the slot and tells the
    // delivering side whether a signal is needed.
    bool waiting;
    // Remembers the answer independently of the signal, and once set keeps a later indication from
    // overwriting the buffer.
    bool arrived;
    uint32_t reqId;
    void *indBuffer;
    uint32_t indId;
};

struct SyncState {
    zvrt::LazyMutex initGuard;   // guards only `initialised`
    bool initialised;
    pthread_mutex_t mutex;       // the slots' in-use marks; taken before a slot's mutex
    bool anyInUse;
    bool inUse[LOC_CLIENT_SYNC_SLOTS];
    Slot slots[LOC_CLIENT_SYNC_SLOTS];
};

SyncState g_sync;

void clear_slot(Slot &s) {
    s.client = nullptr;
    s.active = s.waiting = s.arrived = false;
    s.reqId = s.indId = 0;
    s.indBuffer = nullptr;
}

bool any_in_use() {
    for (bool u : g_sync.inUse)
        if (u) return true;
    return false;
}

// Claims the lowest free slot, or returns kNoSlot (-6) when all are taken. Lowest first matters
// because delivery scans the slots in the same order.
int loc_alloc_sync_req(locClientHandleType client, uint32_t reqId, uint32_t indId, void *indBuffer) {
    pthread_mutex_lock(&g_sync.mutex);
    int select = kNoSlot;
    for (uint32_t i = 0; i < LOC_CLIENT_SYNC_SLOTS; ++i) {
        if (!g_sync.inUse[i]) {
            select = int(i);
            break;
        }
    }
    if (select >= 0) {
        g_sync.inUse[select] = true;
        g_sync.anyInUse = true;
        Slot &s = g_sync.slots[select];
        pthread_mutex_lock(&s.mutex);
        clear_slot(s);
        s.client = client;
        s.active = true;
        s.reqId = reqId;
        s.indBuffer = indBuffer;
        s.indId = indId;
        pthread_mutex_unlock(&s.mutex);
    } else {
        LOC_CLIENT_LOG("buffer full for this synchronous req %s", "loc_sync_send_req");
    }
    pthread_mutex_unlock(&g_sync.mutex);
    return select;
}

// Call it without the slot's mutex held, since it takes the global mutex first. Clearing indBuffer
// is what stops a late indication from writing into a buffer whose caller has returned.
void loc_free_slot(int select) {
    pthread_mutex_lock(&g_sync.mutex);
    Slot &s = g_sync.slots[select];
    pthread_mutex_lock(&s.mutex);
    clear_slot(s);
    pthread_mutex_unlock(&s.mutex);
    g_sync.inUse[select] = false;
    g_sync.anyInUse = any_in_use();
    pthread_mutex_unlock(&g_sync.mutex);
}

// Consumes the slot: an answer or a time-out frees it on the way out, so the caller must not free
// it again.
int loc_api_wait_for_ind(int select, uint32_t seconds, uint32_t reqId) {
    if (select < 0 || uint32_t(select) >= LOC_CLIENT_SYNC_SLOTS || !g_sync.inUse[select]) return kBadSlot;
    Slot &s = g_sync.slots[select];
    int rc = 0;
    pthread_mutex_lock(&s.mutex);
    if (s.arrived) {
        rc = 0;
    } else if (s.waiting) {
        rc = kOtherWaiter;
    } else {
        s.waiting = true;
        // One wait: a signal that comes meanwhile marks the slot arrived
        // first, so a spurious wake-up reads as a time-out, never as an
        // answer.
        pthread_cond_timedwait(&s.cond, &s.mutex, seconds);
        s.waiting = false;
        if (s.arrived) {
            rc = 0;
        } else {
            rc = kTimedOut;
            LOC_CLIENT_LOG("slot %d, timed out for ind_id %u (request %u)", select, unsigned(s.indId),
                           unsigned(reqId));
        }
    }
    // Released before loc_free_slot, which takes the global mutex and then the slot's; holding it
    // across that call would invert the order and could deadlock with loc_sync_process_ind.
    pthread_mutex_unlock(&s.mutex);
    loc_free_slot(select);
    return rc;
}

}  // namespace

extern "C" {

void loc_sync_req_init(void) {
    {
        zvrt::MutexGuard g(g_sync.initGuard.get());
        if (g_sync.initialised) {
            LOC_CLIENT_LOG("loc_sync_req_init: already initialised");
            return;
        }
        g_sync.initialised = true;
    }
    pthread_mutex_init(&g_sync.mutex, nullptr);
    for (Slot &s : g_sync.slots) {
        pthread_mutex_init(&s.mutex, nullptr);
        pthread_cond_init(&s.cond, nullptr);
        clear_slot(s);
    }
    for (bool &u : g_sync.inUse) u = false;
    g_sync.anyInUse = false;
}

locClientStatusEnumType loc_sync_send_req(locClientHandleType handle, uint32_t reqId, const void *reqPayload,
                                          uint32_t timeoutMs, uint32_t indId, void *indBuffer) {
    if (!g_sync.initialised) loc_sync_req_init();
    const int select = loc_alloc_sync_req(handle, reqId, indId, indBuffer);
    // With every slot taken the request is not sent, and the caller learns
    // so: a success here would leave it reading an answer that never came.
    if (select < 0) return LOC_CLIENT_ERR_GENERAL;
    // When the send is refused no wait follows, so the slot is given back here instead of by
    // loc_api_wait_for_ind.
    const locClientStatusEnumType status = locClientSendReq(handle, reqId, reqPayload);
    if (status != LOC_CLIENT_SUCCESS) {
        loc_free_slot(select);
        return status;
    }
    // Whole seconds only: 1500 ms waits 1 s, and anything under 1000 ms becomes 0.
    const int rc = loc_api_wait_for_ind(select, timeoutMs / 1000, reqId);
    if (rc == kTimedOut) return LOC_CLIENT_ERR_TIMEOUT;
    if (rc < 0) {
        LOC_CLIENT_LOG("loc_api_wait_for_ind failed, err %d, select id %d, status %s", rc, select, "failure");
        return LOC_CLIENT_ERR_GENERAL;
    }
    return status;
}

void loc_sync_process_ind(locClientHandleType handle, uint32_t indId, const void *payload) {
    if (!g_sync.initialised) loc_sync_req_init();
    pthread_mutex_lock(&g_sync.mutex);
    if (g_sync.anyInUse) {
        for (uint32_t i = 0; i < LOC_CLIENT_SYNC_SLOTS; ++i) {
            Slot &s = g_sync.slots[i];
            pthread_mutex_lock(&s.mutex);
            const bool match = g_sync.inUse[i] && s.client == handle && s.indId == indId && !s.arrived;
            if (match) {
                uint32_t size = 0;
                // When nothing can be copied the slot is still marked arrived, and the caller gets
                // success with its buffer as it was. Otherwise the buffer must hold the full size
                // reported for indId.
                if (loc_client_resp_ind_size(indId, &size) && s.indBuffer != nullptr && payload != nullptr)
                    memcpy(s.indBuffer, payload, size);
                s.arrived = true;
                if (s.waiting) {
                    LOC_CLIENT_LOG("%s:%d]: Calling pthread_cond_signal ind %u", "loc_sync_process_ind", int(i),
                                   unsigned(indId));
                    pthread_cond_signal(&s.cond);
                } else {
                    LOC_CLIENT_LOG("loc_sync_process_ind: ind %u came before its wait (slot %u)", unsigned(indId),
                                   unsigned(i));
                }
            }
            pthread_mutex_unlock(&s.mutex);
            // The first matching slot only: a second caller awaiting the
            // same indication waits for the next one.
            if (match) break;
        }
    }
    if (!any_in_use()) g_sync.anyInUse = false;
    pthread_mutex_unlock(&g_sync.mutex);
}

// No thread may be waiting or delivering here, as the mutexes are destroyed and the slots
// forgotten. The next loc_sync_req_init then starts afresh.
void loc_client_testing_reset(void) {
    if (!g_sync.initialised) return;
    pthread_mutex_destroy(&g_sync.mutex);
    for (Slot &s : g_sync.slots) {
        pthread_mutex_destroy(&s.mutex);
        pthread_cond_destroy(&s.cond);
    }
    g_sync = SyncState{};
}

}  // extern "C"
