// Remote request records from a core pool.
#include "npa_remote.h"

#include "core_pool.h"
#include "err.h"

namespace {

// Builds request records from a shared pool that npa_remote_init sets up once; an attach then
// copies the resource's words, packs its type name and adds a key-value buffer unless the flags
// refuse one.
struct State {
    bool ready;
    CorePool pool;
};

State g;

constexpr CorePoolConfig kPool = {sizeof(npa_remote_request), 8, 8};

// Stops at the terminator, so "bus" gives 0x00737562 with a zero top byte; a null name gives 0.
uint32_t pack_type(const char *name) {
    uint32_t type = 0;
    for (uint32_t i = 0; name != nullptr && i < 4 && name[i] != '\0'; ++i)
        type |= uint32_t(uint8_t(name[i])) << (8 * i);
    return type;
}

}  // namespace

extern "C" {

void npa_remote_init(void) {
    if (g.ready) return;
    core_pool_init(&g.pool, &kPool);
    g.ready = true;
}

npa_remote_request *npa_remote_request_attach(npa_remote_resource *resource) {
    if (resource == nullptr || !g.ready) ERR_FATAL(g.ready, 0, 0);
    auto *r = static_cast<npa_remote_request *>(core_pool_alloc(&g.pool));
    if (r == nullptr) ERR_FATAL(resource->words[0], resource->words[1], 1);
    *r = npa_remote_request{};
    r->words[0] = resource->words[0];
    r->words[1] = resource->words[1];
    r->resource_type = pack_type(resource->type_name);
    // With the flag set, kvp stays null from the clearing above.
    if ((resource->flags & NPA_REMOTE_NO_KVP) == 0) {
        r->kvp = kvp_create(NPA_REMOTE_KVP_SIZE);
        if (r->kvp == nullptr) ERR_FATAL(resource->words[0], resource->words[1], 2);
    }
    resource->request = r;
    return r;
}

}  // extern "C"
