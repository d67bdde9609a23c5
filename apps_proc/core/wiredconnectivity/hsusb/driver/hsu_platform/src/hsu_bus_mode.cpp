// The bus-mode notifier: global and per-core listeners, told each change of
// a core's mode.
#include "err.h"
#include "hsu_bus_mode.h"
#include "hsu_log.h"
#include "hsu_platform_internal.h"

namespace {

// Keeps the last bus mode reported for core 0 and calls listeners when it changes. Registration
// fills fixed tables, one for general listeners and one for those that name a core; a notification
// walks the first table, then the second.
struct Listener {
    uint32_t core;
    hsu_bus_mode_cb cb;
    void *data;
};

struct Notifier {
    Listener global[HSU_BUS_MODE_LISTENERS];
    Listener per_core[HSU_BUS_MODE_LISTENERS];
    uint32_t mode;   // of core 0
    bool known;      // a mode has been notified
};
Notifier g;

// Takes the first slot with a null callback and returns 0 when the table is full. Duplicates are
// accepted: a pair added twice is called twice, and one remove() clears both.
int add(Listener (&table)[HSU_BUS_MODE_LISTENERS], uint32_t core, hsu_bus_mode_cb cb, void *data) {
    for (Listener &l : table) {
        if (l.cb != nullptr) continue;
        l = Listener{core, cb, data};
        return 1;
    }
    return 0;
}

void remove(Listener (&table)[HSU_BUS_MODE_LISTENERS], uint32_t core, hsu_bus_mode_cb cb, void *data) {
    for (Listener &l : table)
        if (l.cb == cb && l.data == data && l.core == core) l = Listener{};
}

}  // namespace

namespace hsu_platform {
bool bus_mode_known(uint32_t *mode) {
    *mode = g.mode;
    return g.known;
}
}  // namespace hsu_platform

extern "C" {

void hsu_bus_mode_notify(uint32_t core, uint32_t mode) {
    if (core != 0) ERR_FATAL(core, mode, 0);
    // Set before the equality test: mode starts at zero, which is also HSU_BUS_MODE_SUSPENDED, so
    // this flag tells a reported suspend from no report yet.
    g.known = true;
    if (mode == g.mode) return;
    // Stored before the calls, so a listener that asks hsu_bus_mode_get() sees the new mode.
    g.mode = mode;
    HSU_ULOG(HSU_LOG_BUS, "bus_mode %u", mode);
    MSG_LOG(MSG_LVL_MED, "USB core %u bus mode %u", core, mode);
    for (const Listener &l : g.global)
        if (l.cb != nullptr) l.cb(mode, l.data);
    for (const Listener &l : g.per_core)
        if (l.cb != nullptr && l.core == core) l.cb(mode, l.data);
}

int hsu_bus_mode_register(hsu_bus_mode_cb cb, void *data) { return cb ? add(g.global, 0, cb, data) : 0; }

int hsu_bus_mode_register_core(uint32_t core, hsu_bus_mode_cb cb, void *data) {
    return cb ? add(g.per_core, core, cb, data) : 0;
}

void hsu_bus_mode_unregister(hsu_bus_mode_cb cb, void *data) { remove(g.global, 0, cb, data); }

void hsu_bus_mode_unregister_core(uint32_t core, hsu_bus_mode_cb cb, void *data) {
    remove(g.per_core, core, cb, data);
}

uint32_t hsu_bus_mode_get(uint32_t core) {
    if (core != 0) ERR_FATAL(core, 0, 0);
    return g.mode;
}

}  // extern "C"
