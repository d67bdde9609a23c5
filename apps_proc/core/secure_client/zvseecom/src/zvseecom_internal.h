// Private parts of the secure environment's driver shared by its files.
#pragma once

#include <cstdint>

#include "msg.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvseecom.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace zvseecom {

constexpr uint32_t kSystemOwner = 0;
constexpr uint32_t kDefaultVersion = 0x00400000u;
constexpr uint32_t kRegionVersion = 0x00401FFFu;   // above it: the region notice
constexpr uint32_t kLibraryVersion = 0x00400000u;  // above it: the common library
constexpr uint32_t kSfsSizeVersion = 0x01400FFFu;  // up to it: listener 0x7000 needs 0x80000
constexpr uint32_t kSfsSize = 0x80000u;
constexpr uint32_t kLogBufferSize = 4100;          // {u16 wraps, u16 offset} + 4096
constexpr uint32_t kLogRing = 4096;
constexpr uint32_t kListTableSize = 32;            // a listener's buffer-list table
constexpr uint32_t kCryptoListener = 0x2000;
constexpr uint32_t kStorageListener = 0x3000;
constexpr uint32_t kMaxListeners = 16;
constexpr uint32_t kMaxApps = 16;

// ---- commands to the secure world (zvseecom_cmd.cpp) ---------------------------

enum Command : uint32_t {
    kLoad = 1,
    kShutdown = 2,
    kLookup = 3,
    kRegister = 4,
    kDeregister = 5,
    kResponse = 7,
    kLoadService = 11,
    kUnloadService = 12,
    kRegionNotice = 13,
    kLogBuffer = 14,
    kContinue = 26,
    kResponseWithList = 31,
};

// The secure world's answer: result 0 success, 1 incomplete (data names the
// listener), 2 blocked on a busy listener (type: the application), other
// values failure.
struct Resp {
    uint32_t result;
    uint32_t type;
    uint32_t data;
};
constexpr uint32_t kDone = 0, kIncomplete = 1, kBlocked = 2;

// Sends one command in the convention the secure world takes: 0 with the
// answer, or the secure call's failure. name: command 1's 64 name bytes.
int32_t send_command(uint32_t cmd, const uint32_t *args, uint32_t count, Resp *resp,
                     const char *name = nullptr);
// The version query (feature 10): 0 with the version, or the failure.
int32_t query_version(uint32_t *version);
// The crypto clock for the secure world's work: 0, or -838.
int32_t clock_on();
void clock_off();

// ---- memory the secure world reads ----------------------------------------------

// A physically contiguous, zeroed region from "DEFAULT_PHYSPOOL".
struct Region : zvrt_phys_region {
    Region() : zvrt_phys_region{} {}
};
bool region_create(uint32_t size, Region &out);
void region_delete(Region &r);
void cache_clean(uint32_t phys, uint32_t size);
void cache_invalidate(uint32_t phys, uint32_t size);

// ---- driver state (zvseecom_driver.cpp) -------------------------------------------

// A shared buffer: an object of the handle registry; its region goes with
// its last reference.
struct SharedBuf {
    Region mem;
    uint32_t refs;
};

struct Listener;

// A client handle's data: an object of the handle registry.
struct Handle {
    uint32_t kind;          // 0 until the registry first retains it
    uint32_t refs;
    bool aborting;
    uint32_t app_id;        // kind 1
    uint32_t app_refs;      // references to it this handle holds
    Listener *listener;     // kind 2
};

// A loaded application.
struct App {
    bool used;
    uint32_t id;
    char name[ZVSEECOM_APP_NAME_LEN + 1];
    uint32_t refs;
    uint32_t blocked_on;    // the listener it waits for, 0 none
};

struct Driver {
    zvrt::LazyMutex mutex;      // loads, unloads, registrations
    zvrt::LazyMutex apps_mutex; // the application list
    zvrt::LazyMutex list_mutex; // the listener list
    uint32_t state;             // 0 not ready, 2 ready
    uint32_t version;
    bool newer_listener_form;
    bool whitelist;
    bool library;
    uint32_t loading;           // loads and unloads under way
    Region log;                 // the secure world's log ring
    Region tables;              // the listeners' buffer-list tables
    uint32_t tables_used;       // bit per table
    Listener *listeners[kMaxListeners];
    App apps[kMaxApps];
};
extern Driver g_drv;

// The registry object of a handle or a shared buffer, retained; null
// otherwise. Released with zvtee_object_release on the pair it came from.
Handle *handle_get(int32_t handle);
void handle_put(Handle *h);
SharedBuf *buffer_get(int32_t handle);
void buffer_put(SharedBuf *b);

// Applications (under apps_mutex inside).
App *app_find(uint32_t id);
void app_set_blocked(uint32_t id, uint32_t listener);

// ---- listeners (zvseecom_listener.cpp) -----------------------------------------------

// A registered listener: its own lock and condition; request-waiting and
// response-sent flags; in use while one sender is served by it.
struct Listener {
    uint32_t id;
    int32_t buffer_handle;
    SharedBuf *buf;             // retained while registered
    uint32_t table_slot;
    zvrt_mutex mu;
    zvrt_cond cv;
    bool request_waiting;
    bool response_sent;
    bool in_use;
    bool aborting;
    uint32_t refs;              // the list's and each user's
};

// The listener of an id, retained (list lock inside); null when none.
Listener *listener_find(uint32_t id);
void listener_put(Listener *l);
// Registration of the handle's listener (driver mutex held by the caller).
int32_t listener_register(Handle *h, uint32_t id, int32_t buffer_handle, uint32_t length);
int32_t listener_unregister(Handle *h);
int32_t listener_receive(Handle *h, void *buf, uint32_t len);
// Wakes a receive waiting on the handle's listener (the handle is aborting).
void listener_wake(Handle *h);
int32_t listener_send(Handle *h, const void *buf, uint32_t len);

// Serves the secure world's incomplete and blocked answers until it answers
// otherwise: 0 with the final answer in *resp, or the failure (-124, -812).
// loading: an application is being loaded or unloaded.
int32_t serve(Resp *resp, bool loading);
// One round, for object invocations: {result, type, data} in and out.
int32_t serve_callback(uint32_t results[3]);
// A command whose answer may need the listeners: its final answer.
int32_t run_command(uint32_t cmd, const uint32_t *args, uint32_t count, Resp *resp, bool loading,
                    const char *name = nullptr);

// ---- the log ring (zvseecom_log.cpp) ---------------------------------------------------

// The reader's state between passes.
struct LogReader {
    int64_t wraps;     // may stand one below the writer's first
    uint32_t offset;
};
// One pass over the ring (header and 4096 characters): true when anything
// was new.
bool log_pass(const uint8_t *ring, LogReader &r);

}  // namespace zvseecom
