// The module pool list: records of (client handle, application type) over a
// data-services list, at most 51, every operation under the list's lock.
#include "memheap.h"

#include "ds_list.h"
#include "msg.h"
#include "net_utils.h"
#include "zvrt_guard.h"

// Keeps heap copies of shared-memory records in one linked list, so that a client's pool can be
// found from its handle and application type. net_utils_init has to run first: until then
// net_shm_list_get gives null, registration fails with -1 and look-ups find nothing. Add and
// delete work on the list the caller passes, look-ups on the global one, and one lock covers them
// all.
MSG_SSID_REGISTER(MSG_SSID_DS);

// The head stays the node made by ds_dll_init, which carries no record; tail equals head while the
// list is empty, and count covers the records only.
struct net_shm_list {
    ds_dll_node *head;
    ds_dll_node *tail;
    uint32_t count;
};

namespace {

net_shm_list *g_list;
zvrt::LazyMutex g_lock;

struct Key {
    uint32_t handle;
    uint8_t app_type;
};

// Records are the same client when both handle and application type match.
long net_shm_region_cmp(const void *key, const void *data) {
    const auto *k = static_cast<const Key *>(key);
    const auto *r = static_cast<const net_shm_region *>(data);
    return r->handle == k->handle && r->app_type == k->app_type ? 0 : 1;
}

}  // namespace

extern "C" net_shm_list *net_shm_list_get(void) {
    zvrt::MutexGuard held(g_lock.get());
    return g_list;
}

extern "C" int net_utils_init(void) {
    auto *list = static_cast<net_shm_list *>(sys_malloc(sizeof(net_shm_list)));
    if (list == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Unable to allocate memory for the callback command list\n");
        return -1;
    }
    list->count = 0;
    list->head = ds_dll_init(nullptr);
    if (list->head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to Inititalize the data u address list\n");
        sys_free(list);
        return -1;
    }
    list->tail = list->head;
    // start-up makes the list once per boot (a list of before belongs to a
    // heap that a restart has made anew, so it is forgotten, not freed)
    zvrt::MutexGuard held(g_lock.get());
    // Published only once head and tail are set, so a failed start-up leaves the earlier g_list in
    // place and no caller gets a half-built list.
    g_list = list;
    return 0;
}

// Stores its own copy, so the caller's record may be a local, as in net_shm_region_register; the
// pool inside is kept by pointer and must outlive the entry.
extern "C" int32_t net_shm_region_add(net_shm_list *list, const net_shm_region *record) {
    if (list == nullptr || record == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Received Null list in entry delete function for shm\n");
        return -1;
    }
    zvrt::MutexGuard held(g_lock.get());
    if (list->count >= NET_SHM_REGIONS_MAX) {
        MSG_LOG(MSG_LVL_ERROR, "Trying to add more calbacks than the allowed maximum : %d in the list\n",
                int(NET_SHM_REGIONS_MAX));
        return -1;
    }
    auto *copy = static_cast<net_shm_region *>(sys_malloc(sizeof(net_shm_region)));
    ds_dll_node *node = copy != nullptr ? ds_dll_enq(list->tail, nullptr, copy) : nullptr;
    if (node == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to add the command in the list\n");
        sys_free(copy);
        return -1;
    }
    *copy = *record;
    list->tail = node;
    ++list->count;
    return 0;
}

extern "C" int32_t net_shm_region_register(uint32_t handle, uint32_t app_type, net_shm_pool *pool, uint32_t value) {
    // Checked before the cast to uint8_t below, since 264 would otherwise be cut to 8 and pass for
    // another type.
    if (app_type > NET_SHM_APP_MAX) return -2;
    const net_shm_region record = {handle, pool, uint8_t(app_type), value, 0};
    return net_shm_region_add(net_shm_list_get(), &record);
}

// The pointer leads to the list's own record, not to a copy, and is good only until
// net_shm_region_del frees it.
extern "C" net_shm_region *net_shm_region_find(uint32_t handle, uint8_t app_type) {
    zvrt::MutexGuard held(g_lock.get());
    if (g_list == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "List is Null : Cannot find the shm address\n");
        return nullptr;
    }
    const Key key{handle, app_type};
    ds_dll_node *node = ds_dll_search(g_list->head, &key, net_shm_region_cmp);
    if (node == nullptr) {
        MSG_LOG(MSG_LVL_MED, "Cannot find shared memory region for %d handle and %d apptype \n", int(handle),
                int(app_type));
        return nullptr;
    }
    return static_cast<net_shm_region *>(ds_dll_data(node));
}

extern "C" int32_t net_shm_region_get_pool(uint32_t handle, uint8_t app_type, net_shm_pool **pool_out) {
    const net_shm_region *r = net_shm_region_find(handle, app_type);
    if (r == nullptr || r->pool == nullptr || pool_out == nullptr) return -1;
    *pool_out = r->pool;
    return 0;
}

extern "C" int32_t net_shm_region_del(net_shm_list *list, uint32_t handle, uint8_t app_type) {
    if (list == nullptr || handle == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Received Null list in entry delete function for shm\n");
        return -1;
    }
    zvrt::MutexGuard held(g_lock.get());
    const Key key{handle, app_type};
    // The tail goes by address because deleting the last node has to move it back, or the next add
    // would append to a freed node.
    ds_dll_node *node = ds_dll_delete(list->head, &list->tail, &key, net_shm_region_cmp);
    if (node == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Can not find \n");
        return -2;
    }
    // The record is reached through its node, so it is freed first.
    sys_free(ds_dll_data(node));
    ds_dll_free(node);
    --list->count;
    return 0;
}
