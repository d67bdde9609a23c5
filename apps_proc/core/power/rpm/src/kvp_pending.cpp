// PENDING: the power-processor client. Streams are made empty with the room
// asked for; nothing is ever sent. The client's real key-value streams
// replace this file.
#include "../testing/kvp_pending_testing.h"
#include "kvp.h"
#include "memheap.h"

struct kvp {
    uint32_t length;
    uint32_t capacity;
    uint8_t *data;
};

extern "C" kvp_t *kvp_create(uint32_t size) {
    auto *k = static_cast<kvp *>(sys_calloc(1, sizeof(kvp)));
    if (k == nullptr) return nullptr;
    k->data = size != 0 ? static_cast<uint8_t *>(sys_calloc(1, size)) : nullptr;
    if (size != 0 && k->data == nullptr) {
        sys_free(k);
        return nullptr;
    }
    k->capacity = size;
    return k;
}

uint32_t kvp_pending_capacity(const kvp_t *kvp) { return kvp != nullptr ? kvp->capacity : 0; }
