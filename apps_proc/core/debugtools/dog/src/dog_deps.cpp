#include "dog_deps.h"

#include <cstring>

namespace dog_tmp {

namespace {

struct registration {
    const char *name;
    zvrt_signal *signal;
    uint32_t mask;
};
registration g_regs[8];

}  // namespace

void rcinit_task_handshake() {}

void *rcevt_register_signal_by_name(const char *name, zvrt_signal *signal, uint32_t mask) {
    if (!name || !signal) return nullptr;
    const uint32_t saved = zvrt_intlock_save();
    void *node = nullptr;
    for (registration &r : g_regs) {
        if (r.signal == nullptr || (r.signal == signal && std::strcmp(r.name, name) == 0)) {
            r = registration{name, signal, mask};
            node = &r;
            break;
        }
    }
    zvrt_intlock_restore(saved);
    return node;
}

void *rcevt_signal_by_name(const char *name) {
    registration hits[8] = {};
    uint32_t n = 0;
    const uint32_t saved = zvrt_intlock_save();
    for (const registration &r : g_regs)
        if (r.signal && std::strcmp(r.name, name) == 0) hits[n++] = r;
    zvrt_intlock_restore(saved);
    for (uint32_t i = 0; i < n; ++i) zvrt_signal_set(hits[i].signal, hits[i].mask);
    return n ? const_cast<char *>(name) : nullptr;
}

}  // namespace dog_tmp
