// The power-saving-mode settings and backup files are key=value text that
// anyone with the file system can write: whatever they hold, the reader
// keeps every key and value within its 128-byte fields, finds what it
// read, and frees it all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "psm_os.h"

namespace {
int record(const void *data, const void *user) {
    const char *key = static_cast<const char *>(data);
    if (strnlen(key, PSM_KV_FIELD) >= PSM_KV_FIELD || strnlen(key + PSM_KV_FIELD, PSM_KV_FIELD) >= PSM_KV_FIELD)
        abort();
    ++*static_cast<uint32_t *>(const_cast<void *>(user));
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    psm_kv_list *kv = psm_kv_parse("/ril/psm/server_config", data, uint32_t(size));
    if (kv == nullptr) return 0;
    uint32_t seen = 0;
    psm_olist_find(&kv->list, record, &seen);
    if (seen != kv->list.count) abort();
    // Every key read is found again, with a value as long as it was kept.
    for (psm_olist_node *n = kv->list.head; n != nullptr; n = n->next) {
        char value[PSM_KV_FIELD];
        int32_t number = 0;
        const char *key = static_cast<const char *>(n->data);
        if (psm_kv_get(kv, key, 1, value) != 1 || psm_kv_get(kv, key, 0, &number) != 1) abort();
        if (psm_kv_get(kv, key, 2, value) != 0) abort();
    }
    psm_kv_free(kv);
    return 0;
}
